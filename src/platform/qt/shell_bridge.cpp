#include "platform/qt/shell_bridge.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <cstdio>
#include <memory>

#include "fatal.h"
#include "platform/qt/qt_common.h"
#include "platform/system.h"

namespace platform::qt {

ShellBridge::ShellBridge(CommandHandler commands, std::string key, QObject* parent)
    : QObject(parent), commands_(std::move(commands)), key_(std::move(key)) {}

void ShellBridge::invoke(const QString& id, const QString& command_q, const QString& args_json, const QString& key) {
  QPointer<ShellBridge> self(this);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Exactly one answer per call, from any thread; it reaches the page on the main thread, unless
  // the page has gone by then.
  auto respond = [self, id, answered](bool ok, nlohmann::ordered_json value) {
    if (answered->exchange(true)) return;
    QString text = QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    QMetaObject::invokeMethod(
        qApp, [self, id, ok, text] {
          if (self) emit self->answer(id, ok, text);
        },
        Qt::QueuedConnection);
  };

  const std::string command = command_q.toStdString();
  if (key.toStdString() != key_) return respond(false, "invalid invoke key");
  // The shell's own functions and its plugins: the application grants pages none of them.
  if (command.starts_with("plugin:")) return respond(false, command + " not allowed: no permission is granted to pages");
  nlohmann::json args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
  if (args.is_discarded() || !args.is_object())
    return respond(false, "invalid args for command `" + command + "`: expected an object");
  if (!commands_) return respond(false, "Command " + command + " not found");

  CommandCall call{command, std::move(args), respond};
  bool handled = false;
  try {
    handled = commands_(std::move(call));
  } catch (...) {
    end_after_main_thread_fatal(std::current_exception());
  }
  if (!handled) respond(false, "Command " + command + " not found");
}

}  // namespace platform::qt
