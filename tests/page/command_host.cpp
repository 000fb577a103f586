// Test host of the settings page: the service's core without its shell. It serves the local TCP
// port like the service (so a test can play the browser extension) and answers page calls read
// from standard input, one JSON line each, through the same bridge rules and dispatcher as the
// real window:
//   in:  {"id":"7","command":"cmd_get_config","args":"{}"}     (args: the JSON text the page sent)
//   out: {"id":"7","ok":true,"value":{...}}
// It ends when its standard input ends.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "base/json.h"
#include "core/appcontext.h"
#include "core/board.h"
#include "core/commands.h"
#include "core/fatal.h"
#include "core/handler.h"
#include "core/log.h"
#include "core/pagebridge.h"
#include "core/runtime.h"
#include "core/state.h"
#include "platform/process.h"
#include "platform/registrations.h"
#include "platform/system.h"

int main() {
  install_panic_handler();
  std::error_code ec;
  std::filesystem::create_directories(get_data_dir(), ec);

  auto state = std::make_shared<AppState>(TaskBoard{});
  auto* runtime = new Runtime(2);  // lives until the process ends, as the service's does
  serve_ipc(*runtime, state);

  CommandEnv env{state, runtime->executor(), platform::current_user_registrations(program_identity()), platform::system_url_opener()};
  platform::CommandHandler commands = [env](platform::CommandCall call) { return dispatch_command(env, std::move(call)); };
  const std::string key = make_invoke_key();

  std::mutex out_mutex;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = json::parse(line);
    auto* request = std::get_if<nlohmann::json>(&parsed);
    if (!request || !request->is_object() || !(*request)["id"].is_string() || !(*request)["command"].is_string() ||
        !(*request)["args"].is_string()) {
      std::fprintf(stderr, "command_host: unreadable request: %s\n", line.c_str());
      continue;
    }
    const std::string id = (*request)["id"];
    auto respond = [&out_mutex, id](bool ok, nlohmann::ordered_json value) {
      nlohmann::ordered_json answer = {{"id", id}, {"ok", ok}, {"value", std::move(value)}};
      std::lock_guard lock(out_mutex);
      std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    };
    handle_page_call(commands, key, key, (*request)["command"].get<std::string>(),
                     (*request)["args"].get<std::string>(), respond);
  }
  std::fflush(nullptr);
  platform::exit_process(0);
}
