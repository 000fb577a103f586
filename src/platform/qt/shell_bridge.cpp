// The C++ end of the page's script bridge.
#include "platform/qt/shell_bridge.h"

#include <QCoreApplication>
#include <QPointer>

#include "pagebridge.h"

namespace platform::qt {

ShellBridge::ShellBridge(CommandHandler commands, std::string key, QObject* parent)
    : QObject(parent), commands_(std::move(commands)), key_(std::move(key)) {}

void ShellBridge::invoke(const QString& id, const QString& command, const QString& args_json, const QString& key) {
  QPointer<ShellBridge> self(this);
  // The answer may come from any thread; it reaches the page on the main thread, unless the page
  // has gone by then.
  auto respond = [self, id](bool ok, nlohmann::ordered_json value) {
    QString text = QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    QMetaObject::invokeMethod(
        qApp, [self, id, ok, text] {
          if (self) emit self->answer(id, ok, text);
        },
        Qt::QueuedConnection);
  };
  handle_page_call(commands_, key_, key.toStdString(), command.toStdString(), args_json.toStdString(),
                   std::move(respond));
}

}  // namespace platform::qt
