// The service's side of its window processes: starting one, its channel on the event loop, the
// page's calls handed to the commands, and reaping the process when it ends.
#include "platform/qt/window_processes.h"

#include <QCoreApplication>

#include <chrono>
#include <map>

#include "json.h"
#include "log.h"
#include "pagebridge.h"
#include "platform/process.h"
#include "platform/qt/qt_channel.h"
#include "platform/stream.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/window_channel.h"

namespace platform::qt {
namespace {

using namespace std::chrono_literals;

// How long the window process may take to show its window (the web engine starts in that time).
constexpr auto kShowTimeout = 30s;

struct WindowProcess {
  explicit WindowProcess(int fd) : channel(fd) {}
  WindowChannel channel;
  std::unique_ptr<ChannelPump> pump;
};

// Waits for the process on a thread of its own, then runs `ended` on the main thread.
std::optional<std::string> reap_when_ended(int pid, std::function<void(WaitResult)> ended) {
  return start_detached_thread("window-reaper", 0, [pid, ended = std::move(ended)] {
    WaitResult result = wait_process(pid);
    // Unless the service is ending, and its application gone with it.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [ended, result] { ended(result); }, Qt::QueuedConnection);
  });
}

}  // namespace

struct WindowProcesses::Impl {
  const ShellConfig& config;
  std::string key = make_invoke_key();  // drawn per start, never stored
  std::map<std::string, std::shared_ptr<WindowProcess>> windows;

  explicit Impl(const ShellConfig& c) : config(c) {}

  WindowProcess* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void forget(const std::string& label, const WindowProcess* which) {
    auto it = windows.find(label);
    if (it != windows.end() && it->second.get() == which) windows.erase(it);
  }

  void on_message(const std::weak_ptr<WindowProcess>& weak, const nlohmann::json& message) {
    if (json::member<std::string>(message, "type") != "invoke") return;
    auto id = json::member<std::string>(message, "id");
    auto command = json::member<std::string>(message, "command");
    auto args = json::member<std::string>(message, "args");
    auto page_key = json::member<std::string>(message, "key");
    if (!id || !command || !args || !page_key) return;
    // The answer may come from any thread; it goes to the window on the main thread, unless the
    // window has gone by then.
    auto respond = [weak, id = *id](bool ok, nlohmann::ordered_json value) {
      std::string text = json::compact(value, json::Invalid::replace);
      QMetaObject::invokeMethod(
          qApp,
          [weak, id, ok, text = std::move(text)] {
            auto window = weak.lock();
            if (window && window->pump)
              window->pump->send({{"type", "answer"}, {"id", id}, {"ok", ok}, {"value", text}});
          },
          Qt::QueuedConnection);
    };
    handle_page_call(config.commands, key, *page_key, *command, *args, std::move(respond));
  }
};

WindowProcesses::WindowProcesses(const ShellConfig& config) : impl_(std::make_unique<Impl>(config)) {}

WindowProcesses::~WindowProcesses() = default;

bool WindowProcesses::has(const std::string& label) { return impl_->find(label) != nullptr; }

std::optional<std::string> WindowProcesses::show(const std::string& label) {
  WindowProcess* window = impl_->find(label);
  if (!window) return "no window with the label " + label;
  window->pump->send({{"type", "show"}});
  return std::nullopt;
}

std::optional<std::string> WindowProcesses::focus(const std::string& label) {
  WindowProcess* window = impl_->find(label);
  if (!window) return "no window with the label " + label;
  window->pump->send({{"type", "focus"}});
  return std::nullopt;
}

std::optional<std::string> WindowProcesses::create(const WindowSpec& desc) {
  if (impl_->find(desc.label)) return "a window with the label " + desc.label + " already exists";
  if (desc.inner_width <= 0 || desc.inner_height <= 0) return std::string("invalid window size");
  auto exe = current_exe_path();
  if (!exe) return std::string("the program's own path is unknown");
  auto pair = make_channel_pair();
  if (auto* error = std::get_if<std::string>(&pair)) return "cannot make the window's channel: " + *error;
  auto [ours, theirs] = std::get<std::pair<int, int>>(pair);

  // The child has our environment (display, bus, the web engine's settings); the variable tells it
  // what it is, and its standard input is not a pipe.
  SpawnOptions o;
  o.program = *exe;
  o.env_set = {{kWindowChannelVariable, std::to_string(kWindowChannelFd)}};
  o.in = StdStream::Null;
  o.pass_fds = {theirs};
  auto [child, spawn_error] = spawn(o);
  close_fd(theirs);
  if (!child) {
    close_fd(ours);
    return "cannot start the window process: " + spawn_error;
  }
  auto window = std::make_shared<WindowProcess>(ours);
  const std::string label = desc.label;
  std::weak_ptr<WindowProcess> weak = window;
  if (auto error = reap_when_ended(child->pid, [this, label, weak](WaitResult result) {
        if (result.signal) write_log("settings", "window process ended by signal " + std::to_string(*result.signal));
        if (auto ended = weak.lock()) impl_->forget(label, ended.get());
      })) {
    kill_process(child->pid);
    wait_process(child->pid);
    return "failed to spawn thread: " + *error;
  }

  WindowOpen open;
  open.window = desc;
  open.key = impl_->key;
  open.app_name = impl_->config.app_name;
  open.app_version = impl_->config.app_version;
  open.app_id = impl_->config.app_id;
  open.icon = impl_->config.window_icon;
  window->channel.send(open_message(open));
  auto reply = window->channel.wait_for_message(kShowTimeout);
  const auto type = reply ? json::member<std::string>(*reply, "type") : std::nullopt;
  if (type == "failed") return json::member<std::string>(*reply, "error").value_or("the window could not be shown");
  if (type != "ready") {
    kill_process(child->pid);
    if (reply) return std::string("the window process did not answer as it should");
    if (!window->channel.ended())
      return "the window process did not show its window within " + std::to_string(kShowTimeout.count()) + " s";
    return std::string("the window process ended before it showed its window");
  }

  // From here on the channel runs on the event loop; its end, or the process's, is the window's.
  window->pump = std::make_unique<ChannelPump>(
      window->channel, [this, weak](const nlohmann::json& message) { impl_->on_message(weak, message); },
      [this, label, weak] {
        if (auto ended = weak.lock()) impl_->forget(label, ended.get());
      });
  impl_->windows[label] = std::move(window);
  return std::nullopt;
}

}  // namespace platform::qt
