// Entry of ombrix-service: picks the mode and starts it.
//
//   "--mcp" (exactly, the first such argument)  relay: runs the agent script, exits with its code
//   an argument starting with "--parent-window"  bridge (a browser's native-messaging host)
//   standard input a pipe                         bridge
//   otherwise                                     the resident service with its tray
//
// Before all of these: a copy that the resident service starts to host its settings window is told
// so by OMBRIX_WINDOW_CHANNEL (set by the service for that child alone, naming the descriptor of
// its channel), whatever its arguments and standard input.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/agent.h"
#include "core/appcontext.h"
#include "core/board.h"
#include "core/bridge.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/fatal.h"
#include "core/handler.h"
#include "core/log.h"
#include "core/nativehost.h"
#include "core/pagebridge.h"
#include "core/runtime.h"
#include "core/shortcuts.h"
#include "core/state.h"
#include "core/toast.h"
#include "core/tray.h"
#include "core/version.h"
#include "core/watchdog.h"
#include "platform/process.h"
#include "platform/registrations.h"
#include "platform/resources.h"
#include "platform/shell_backend.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/toast_sink.h"
#include "platform/window_channel.h"

namespace {

// The application context is built on a thread of its own with this stack, not on the main thread:
// decoding the icon goes through the desktop library's PNG decoder, whose stack needs are not ours
// to know, so it gets a known, generous stack rather than whatever the main thread has (1 MiB by
// default on Windows).
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Ends the process with `code` without unwinding under the threads that still run.
[[noreturn]] void finish(int code) {
  std::fflush(nullptr);
  platform::exit_process(code);
}

enum class Mode { Relay, Bridge, Tray };

Mode choose_mode(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--mcp") return Mode::Relay;
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]).starts_with("--parent-window")) return Mode::Bridge;
  return platform::stdin_is_pipe() ? Mode::Bridge : Mode::Tray;
}

// The setup hook: builds the tray and starts every task and thread of the service.
std::optional<std::string> setup_app(platform::Shell& shell, const AppContext& context, AppStateHandle state,
                                     Runtime& runtime) {
  TrayImages images = make_tray_images(context.default_window_icon);

  platform::TrayIconSpec tray;
  tray.id = kMainTrayId;
  tray.image = images.grey;
  tray.tooltip = kProductName;
  tray.menu = build_tray_menu(shell, *state);
  tray.menu_on_left_click = true;
  tray.on_menu_event = [&shell, state, opener = platform::system_url_opener()](const std::string& item_id) {
    handle_menu_event(shell, state, *opener, item_id);
  };
  if (auto error = shell.create_tray(std::move(tray))) return error;

  run_tray_refresh(runtime.executor(), shell, state, std::move(images));
  run_version_checks(runtime.executor(), state);
  // The line names a queue item the menu has not had for a long time: tools that read the log look
  // for it as it is, so it stays.
  write_log("tray", "tray built (menu: status/queue/settings/quit)");
  repair_native_host();
  serve_ipc(runtime, state);

  auto agent_core = platform::env_var("OMBRIX_AGENT_CORE");
  if (agent_core && *agent_core == "0") {
    write_log("mcp", "core agent disabled by env");
  } else {
    (void)platform::start_detached_thread("core-agent-guard", 0, run_core_agent_thread);
  }
  (void)platform::start_detached_thread("watchdog", 0, run_watchdog);
  return std::nullopt;
}

int run_tray_mode(int& argc, char** argv) {
  write_log("tray", std::string("service v") + kAppVersion + " starting (tray mode)");
  // Every connection takes a descriptor: allow as many as the system lets us; a long line's
  // memory goes back to the system when it is freed.
  platform::raise_open_file_limit();
  platform::return_large_blocks_when_freed();
  (void)create_data_dir();
  touch_run_flag();
  // What a process killed while saving the settings left behind (the board clears its own).
  platform::remove_stale_temp_files(get_config_path());
  // The desktop shell's libraries are loaded here, in this mode only.
  auto loaded = platform::load_shell_backend();
  if (auto* error = std::get_if<std::string>(&loaded)) {
    // A copy of an image that an upgrade has replaced since (the watchdog's respawn, a bridge's
    // start) finds the new build's modules: the program installed now takes its place.
    platform::replace_with_installed_program(argv, [](const std::string& line) { write_log("tray", line); });
    fatal("error while running ombrix service: " + *error);
  }
  const platform::ShellBackend& backend = *std::get<const platform::ShellBackend*>(loaded);
  backend.claim_main_thread();
  set_toast_sink(backend.make_toast_sink(log_panic));
  register_toast_identity();

  if (auto error = platform::start_detached_thread("", 0, [] { run_guarded([] { create_shortcuts(); }); }))
    fatal("failed to spawn thread: " + *error);

  TaskBoard board = restore_task_board();
  auto state = std::make_shared<AppState>(std::move(board));

  // The runtime for the service's tasks; it lives until the process ends.
  auto* runtime = new Runtime(std::max(2u, std::thread::hardware_concurrency()));

  std::optional<AppContext> context;
  bool context_failed = false;
  if (auto error = platform::run_thread_and_join("app-context", kContextStackSize, [&] {
        context_failed = !run_guarded([&] {
          context = get_app_context(backend.decode_png);
          if (backend.load_program_icon) context->default_window_icon = backend.load_program_icon();
        });
      }))
    fatal("unable to create thread with 8MiB stack: " + *error);
  if (context_failed || !context) {
    std::fprintf(stderr, "error: the generated application context failed during its creation\n");
    return 101;
  }

  platform::ShellConfig config;
  config.app_name = context->product_name;
  config.app_version = context->version;
  config.app_id = context->identifier;
  config.window_icon = context->default_window_icon;
  CommandEnv command_env{state, runtime->executor(), platform::current_user_registrations(program_identity()), platform::system_url_opener()};
  platform::CommandHandler commands = [command_env](platform::CommandCall call) {
    return dispatch_command(command_env, std::move(call));
  };
  config.invoke_key = make_invoke_key();  // drawn per start, never stored
  config.page_calls = [commands, key = config.invoke_key](std::string_view page_key, const std::string& command,
                                                          std::string_view args_json, PageRespond respond) {
    handle_page_call(commands, key, page_key, command, args_json, std::move(respond));
  };
  config.read_asset = [](std::string_view key) { return read_embedded_asset(embedded_assets(), key); };
  config.log = write_log;
  config.report_panic = log_panic;
  // Never destroyed: jobs may be posted to it until the process ends.
  platform::Shell* shell = backend.make_shell(argc, argv, std::move(config)).release();

  auto result = shell->run([&](platform::Shell& s) { return setup_app(s, *context, state, *runtime); });
  if (auto* error = std::get_if<std::string>(&result)) fatal("error while running ombrix service: " + *error);
  return std::get<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
  install_panic_handler();
  if (auto channel = platform::take_window_channel()) {
    if (auto* why = std::get_if<std::string>(&*channel)) {
      std::fprintf(stderr, "ombrix-service: %s\n", why->c_str());
      finish(2);
    }
    auto& channel_end = std::get<platform::StreamHandle>(*channel);
    finish(run_main_guarded([&] {
      return platform::run_window_process(std::move(channel_end), argc, argv, [](std::string_view key) {
        return read_embedded_asset(embedded_assets(), key);
      });
    }));
  }
  switch (choose_mode(argc, argv)) {
    case Mode::Relay:
      finish(run_main_guarded([] { return run_mcp_relay(); }));
    case Mode::Bridge:
      finish(run_main_guarded([] {
        run_bridge();
        return 0;
      }));
    case Mode::Tray:
      break;
  }
  // Threads read the environment: it is settled here, before the first one starts.
  platform::settle_tray_environment();
  finish(run_main_guarded([&] { return run_tray_mode(argc, argv); }));
}
