// Entry of the window module, run by the window process: the application, the web engine and the
// one window, talking to the service over the channel; the process ends with its window.
#include <QApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/qt/qt_channel.h"
#include "platform/qt/qt_common.h"
#include "platform/qt/shell_window.h"
#include "platform/shell_backend.h"
#include "platform/window_channel.h"

// QtGui's setter of the application's shared OpenGL context; exported, but in no public header.
void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace platform::qt {
namespace {

using namespace std::chrono_literals;

// The service sends "open" as soon as it has started us.
constexpr auto kOpenTimeout = 30s;

// Until the window is shown, a start failure of Qt (no usable display, no platform plugin: a
// fatal message and abort()) is the service's "failed" with Qt's text, and the process ends.
WindowChannel* starting_channel = nullptr;
QtMessageHandler previous_handler = nullptr;
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg || !starting_channel) {
    if (previous_handler) previous_handler(type, context, message);
    return;
  }
  send_failed(*starting_channel, message.toStdString(), 2s);
  std::fflush(nullptr);
  platform::exit_process(1);
}

int run(WindowChannel& channel, int& argc, char** argv, const AssetReader& read_asset) {
  auto first = channel.wait_for_message(kOpenTimeout);
  if (!first) return 1;  // the service has gone, or never said what to show
  std::optional<WindowOpen> open = read_open_message(*first);
  if (!open) {
    send_failed(channel, "the window process was not told what to show", 5s);
    return 1;
  }

  starting_channel = &channel;
  previous_handler = qInstallMessageHandler(on_qt_message);
  // The engine's start-up report (its surface type and init parameters, some 20 lines at every
  // opening) stays out of the terminal; its warnings and errors do not.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=false\nqt.webenginecontext.info=false"));
  // The engine composites the page in software: a small page needs no GPU, and this keeps the
  // engine's GPU thread and its buffers away.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  prepare_web_engine();
  // Kept until the process ends, which it does without tearing the engine down.
  auto* app = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(qstr(open->app_name));
  QApplication::setApplicationVersion(qstr(open->app_version));
  QApplication::setDesktopFileName(qstr(open->app_id));
  if (open->icon) QApplication::setWindowIcon(make_icon(*open->icon));
  // The web engine needs the application's shared OpenGL context to exist, but creating a real one
  // (Qt::AA_ShareOpenGLContexts before the application) brings a software OpenGL stack with its
  // threads. An uncreated context satisfies the engine, which then composites without a GPU.
  if (!QOpenGLContext::globalShareContext()) qt_gl_set_global_share_context(new QOpenGLContext(app));

  // Both kept until the process ends.
  PageWindow* window = nullptr;
  ChannelPump* pump = nullptr;
  auto forward = [&pump](std::string id, std::string command, std::string args_json, std::string key) {
    if (pump)
      pump->send({{"type", "invoke"}, {"id", id}, {"command", command}, {"args", args_json}, {"key", key}});
  };
  auto on_message = [&window, &pump](const nlohmann::json& message) {
    const auto type = json::member<std::string>(message, "type");
    if (!window || !type) return;
    if (*type == "answer") {
      auto id = json::member<std::string>(message, "id");
      auto ok = json::member<bool>(message, "ok");
      auto value = json::member<std::string>(message, "value");
      if (id && ok && value) window->answer(*id, *ok, *value);
    } else if (*type == "show") {
      window->bring_to_front();
    } else if (*type == "focus") {
      window->focus();
    } else if (*type == "ping") {
      if (pump) pump->send({{"type", "pong"}});
    }
  };
  // The service has gone: so does its window.
  pump = new ChannelPump(channel, on_message, [] { QApplication::quit(); });
  window = new PageWindow(open->window, read_asset, open->key, forward, [] { QApplication::quit(); });
  pump->send({{"type", "ready"}});
  starting_channel = nullptr;
  QApplication::exec();
  // What the page sent last still reaches the service.
  channel.drain(1s);
  return 0;
}

}  // namespace
}  // namespace platform::qt

extern "C" __attribute__((visibility("default"))) int ombrix_window_process(
    platform::WindowChannel* channel, int* argc, char** argv, const platform::AssetReader* read_asset) {
  // Checked here against the loader's declaration of the entry.
  [[maybe_unused]] platform::WindowProcessEntry self = &ombrix_window_process;
  return platform::qt::run(*channel, *argc, argv, *read_asset);
}

// The build the module belongs to: what links the identity into its file, where the loader reads it.
extern "C" __attribute__((visibility("default"))) const char* ombrix_build_identity() { return platform::kBuildIdentity; }
