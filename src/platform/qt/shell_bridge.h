// The C++ end of the page's script bridge: one object per page, reached through QWebChannel. The
// rules of what a call may do are in pagebridge.h.
#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "platform/shell.h"

namespace platform::qt {

class ShellBridge final : public QObject {
  Q_OBJECT

 public:
  ShellBridge(CommandHandler commands, std::string key, QObject* parent);

 public slots:
  // One `core.invoke` of the page. The answer comes later through `answer`, with the same id.
  void invoke(const QString& id, const QString& command, const QString& args_json, const QString& key);

 signals:
  void answer(const QString& id, bool ok, const QString& value_json);

 private:
  CommandHandler commands_;
  std::string key_;
};

}  // namespace platform::qt
