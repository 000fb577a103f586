// The service's side of its window processes: starting one, its channel on the event loop, the
// page's calls handed to the commands, the process watched through its handle (its end, the
// start's time-out, the liveness messages), and reaping it when it ends.
#include "platform/qt/window_processes.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <utility>

#include "base/json.h"
#include "platform/process.h"
#include "platform/qt/qt_channel.h"
#include "platform/stream.h"
#include "platform/system.h"
#include "platform/window_channel.h"

namespace platform::qt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the window process may take to show its window (the web engine starts in that time).
constexpr auto kShowTimeout = 30s;
// Once shown, a "ping" goes out this often; one left unanswered this long makes the window gone.
constexpr auto kPingPeriod = 2s;
constexpr auto kPongTimeout = 5s;
// How long a window process whose channel has closed may take to end by itself.
constexpr auto kEndGrace = 3s;

struct WindowProcess {
  WindowProcess(StreamHandle channel_end, ChildProcess child)
      : channel(std::move(channel_end)), process(std::move(child)) {}
  ~WindowProcess() {
    pump.reset();
    // Never under their own signal; the handle's notifier is off before the handle closes.
    for (QTimer* t : {timer, grace}) {
      if (!t) continue;
      t->stop();
      t->deleteLater();
    }
    if (exit_watch) {
      exit_watch->setEnabled(false);
      exit_watch->deleteLater();
    }
  }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  WindowChannel channel;
  ChildProcess process;  // every signal goes through its handle
  std::string label;
  bool ready = false;   // "ready" came
  bool gone = false;    // no longer the label's window
  bool killed = false;  // ended by us
  Shell::WindowOpened opened;  // until the start's outcome is known
  std::unique_ptr<ChannelPump> pump;
  QSocketNotifier* exit_watch = nullptr;
  QTimer* timer = nullptr;  // the start's time-out, then the liveness ticks
  QTimer* grace = nullptr;
  std::optional<Clock::time_point> ping_sent;  // a "ping" not answered yet
};

}  // namespace

struct WindowProcesses::Impl {
  const ShellConfig& config;
  // Every window process not reaped yet; those still a label's window are not `gone`.
  std::list<std::shared_ptr<WindowProcess>> processes;

  explicit Impl(const ShellConfig& c) : config(c) {}

  void log(const std::string& message) const {
    if (config.log) config.log("settings", message);
  }

  WindowProcess* find(const std::string& label) {
    for (auto& p : processes)
      if (!p->gone && p->label == label) return p.get();
    return nullptr;
  }

  void kill(WindowProcess& w) {
    if (w.killed) return;
    w.killed = true;
    (void)w.process.kill();
  }

  // The window is no longer the label's: the channel closes (a working window process ends by
  // itself then), and the process is killed at once or after a grace period. It is reaped when its
  // handle says it has ended.
  void make_gone(const std::shared_ptr<WindowProcess>& w, bool kill_now) {
    if (w->gone) return;
    w->gone = true;
    if (w->timer) w->timer->stop();
    w->pump.reset();
    w->channel.close();
    if (kill_now) return kill(*w);
    w->grace = new QTimer();
    w->grace->setSingleShot(true);
    std::weak_ptr<WindowProcess> weak = w;
    QObject::connect(w->grace, &QTimer::timeout, w->grace, [this, weak] {
      if (auto p = weak.lock()) kill(*p);
    });
    w->grace->start(kEndGrace);
  }

  // The start has an outcome: `error` none for a shown window.
  void settle_start(const std::shared_ptr<WindowProcess>& w, std::optional<std::string> error) {
    if (!w->opened) return;
    auto opened = std::exchange(w->opened, nullptr);
    if (error) make_gone(w, true);
    opened(std::move(error));
  }

  void on_ready(const std::shared_ptr<WindowProcess>& w) {
    if (w->ready || w->gone) return;
    w->ready = true;
    std::weak_ptr<WindowProcess> weak = w;
    QObject::disconnect(w->timer, nullptr, nullptr, nullptr);
    QObject::connect(w->timer, &QTimer::timeout, w->timer, [this, weak] {
      if (auto p = weak.lock()) on_tick(p);
    });
    w->timer->setSingleShot(false);
    w->timer->start(kPingPeriod);
    settle_start(w, std::nullopt);
  }

  void on_tick(const std::shared_ptr<WindowProcess>& w) {
    if (w->gone) return;
    // An answer already here counts, even when this tick comes first (after the service itself
    // was held up, say).
    if (w->ping_sent) w->pump->poll();
    if (w->gone) return;
    if (w->ping_sent) {
      if (Clock::now() - *w->ping_sent < kPongTimeout) return;
      log("window process not answering → ended");
      return make_gone(w, true);
    }
    w->ping_sent = Clock::now();
    w->pump->send({{"type", "ping"}});
  }

  void on_exited(const std::shared_ptr<WindowProcess>& w) {
    auto result = w->process.try_wait();
    if (!result) return;  // not yet
    w->exit_watch->setEnabled(false);
    if (result->signal && !w->killed)
      log("window process ended by signal " + std::to_string(*result->signal));
    w->killed = true;  // nothing is left to kill
    // What it wrote before it ended (its "failed", say) may still wait in the channel: it is read
    // first, so the start's outcome is the process's own word where it gave one.
    if (w->pump) w->pump->poll();
    settle_start(w, std::string("the window process ended before it showed its window"));
    make_gone(w, true);
    processes.remove(w);
  }

  void on_channel_end(const std::shared_ptr<WindowProcess>& w) {
    if (w->channel.flooded()) {
      log("window process flooding its channel → ended");
      settle_start(w, std::string("the window process flooded its channel"));
      return make_gone(w, true);
    }
    settle_start(w, std::string("the window process ended before it showed its window"));
    make_gone(w, false);
  }

  void on_message(const std::shared_ptr<WindowProcess>& w, const nlohmann::json& message) {
    const auto type = json::member<std::string>(message, "type");
    if (type == "pong") {
      w->ping_sent.reset();
    } else if (type == "ready") {
      on_ready(w);
    } else if (type == "failed") {
      if (!w->ready)
        settle_start(w, json::member<std::string>(message, "error").value_or("the window could not be shown"));
    } else if (type == "invoke") {
      on_invoke(w, message);
    } else if (!w->ready) {
      settle_start(w, std::string("the window process did not answer as it should"));
    }
  }

  void on_invoke(const std::shared_ptr<WindowProcess>& w, const nlohmann::json& message) {
    auto id = json::member<std::string>(message, "id");
    auto command = json::member<std::string>(message, "command");
    auto args = json::member<std::string>(message, "args");
    auto page_key = json::member<std::string>(message, "key");
    if (!id || !command || !args || !page_key) return;
    // The answer may come from any thread; it goes to the window on the main thread, unless the
    // window has gone by then.
    std::weak_ptr<WindowProcess> weak = w;
    auto respond = [weak, id = *id](bool ok, nlohmann::ordered_json value) {
      std::string text = json::compact(value, json::Invalid::replace);
      QMetaObject::invokeMethod(
          qApp,
          [weak, id, ok, text = std::move(text)] {
            auto window = weak.lock();
            if (!window || !window->pump) return;
            if (window->pump->send({{"type", "answer"}, {"id", id}, {"ok", ok}, {"value", text}})) return;
            // Too large for the channel: the page is told so instead.
            const std::string error = "结果过大，无法显示（" + std::to_string(text.size()) + " 字节）";
            window->pump->send({{"type", "answer"}, {"id", id}, {"ok", false}, {"value", json::compact(nlohmann::json(error))}});
          },
          Qt::QueuedConnection);
    };
    if (!config.page_calls) return respond(false, command_not_found_text(*command));
    config.page_calls(*page_key, *command, *args, std::move(respond));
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

std::optional<std::string> WindowProcesses::create(const WindowSpec& desc, Shell::WindowOpened opened) {
  if (impl_->find(desc.label)) return "a window with the label " + desc.label + " already exists";
  if (desc.inner_width <= 0 || desc.inner_height <= 0) return std::string("invalid window size");
  // This very build, also after an upgrade replaced its file: the channel is this build's.
  auto exe = own_image_path();
  if (!exe) return std::string("the program's own path is unknown");
  auto pair = make_channel_pair();
  if (auto* error = std::get_if<std::string>(&pair)) return "cannot make the window's channel: " + *error;
  auto& [ours, theirs] = std::get<std::pair<StreamHandle, StreamHandle>>(pair);

  // The child has our environment (display, bus, the web engine's settings); the variables tell it
  // what it is and who started it, and its standard input is not a pipe.
  SpawnOptions o;
  o.program = *exe;
  o.env_set = {{kWindowChannelVariable, std::to_string(kWindowChannelFd)},
               {kWindowParentVariable, std::to_string(::getpid())}};
  o.in = StdStream::Null;
  o.pass_streams = {&theirs};
  auto [child, spawn_error] = spawn(o);
  theirs.close();
  if (!child) return "cannot start the window process: " + spawn_error;

  auto w = std::make_shared<WindowProcess>(std::move(ours), std::move(*child));
  w->label = desc.label;
  w->opened = std::move(opened);
  std::weak_ptr<WindowProcess> weak = w;
  Impl* impl = impl_.get();
  w->exit_watch = new QSocketNotifier(w->process.native_handle(), QSocketNotifier::Read);
  QObject::connect(w->exit_watch, &QSocketNotifier::activated, w->exit_watch, [impl, weak] {
    if (auto p = weak.lock()) impl->on_exited(p);
  });
  w->pump = std::make_unique<ChannelPump>(
      w->channel,
      [impl, weak](const nlohmann::json& message) {
        if (auto p = weak.lock()) impl->on_message(p, message);
      },
      [impl, weak] {
        if (auto p = weak.lock()) impl->on_channel_end(p);
      });
  w->timer = new QTimer();
  w->timer->setSingleShot(true);
  QObject::connect(w->timer, &QTimer::timeout, w->timer, [impl, weak] {
    if (auto p = weak.lock())
      impl->settle_start(p, "the window process did not show its window within " +
                                std::to_string(kShowTimeout.count()) + " s");
  });
  w->timer->start(kShowTimeout);

  WindowOpen open;
  open.window = desc;
  open.key = impl_->config.invoke_key;
  open.app_name = impl_->config.app_name;
  open.app_version = impl_->config.app_version;
  open.app_id = impl_->config.app_id;
  open.icon = impl_->config.window_icon;
  w->pump->send(open_message(open));
  impl_->processes.push_back(std::move(w));
  return std::nullopt;
}

void WindowProcesses::end_all(std::chrono::milliseconds grace) {
  auto& processes = impl_->processes;
  for (auto& w : processes) {
    w->opened = nullptr;  // the service is ending: nobody is told any more
    w->gone = true;
    w->pump.reset();
    w->channel.close();
  }
  const auto deadline = Clock::now() + grace;
  auto ended = [](const std::shared_ptr<WindowProcess>& w) {
    if (w->process.try_wait()) return true;
    return false;
  };
  for (;;) {
    processes.remove_if(ended);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (processes.empty() || left.count() <= 0) break;
    pollfd p{processes.front()->process.native_handle(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
  }
  for (auto& w : processes) {
    impl_->kill(*w);
    (void)w->process.wait();
  }
  processes.clear();
}

}  // namespace platform::qt
