// The C++ end of the page's script bridge.
#include "platform/qt/shell_bridge.h"

namespace platform::qt {

ShellBridge::ShellBridge(Forward forward, QObject* parent) : QObject(parent), forward_(std::move(forward)) {}

void ShellBridge::invoke(const QString& id, const QString& command, const QString& args_json, const QString& key) {
  forward_(id.toStdString(), command.toStdString(), args_json.toStdString(), key.toStdString());
}

}  // namespace platform::qt
