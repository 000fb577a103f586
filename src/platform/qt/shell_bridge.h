// The C++ end of the page's script bridge: one object per page, reached through QWebChannel. It
// forwards each call as the page made it; the service answers it under the rules of pagebridge.h.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace platform::qt {

class ShellBridge final : public QObject {
  Q_OBJECT

 public:
  // Called with each call's id, command, arguments as JSON text and key, in UTF-8.
  using Forward = std::function<void(std::string id, std::string command, std::string args_json, std::string key)>;
  ShellBridge(Forward forward, QObject* parent);

 public slots:
  // One `core.invoke` of the page. The answer comes later through `answer`, with the same id.
  void invoke(const QString& id, const QString& command, const QString& args_json, const QString& key);

 signals:
  void answer(const QString& id, bool ok, const QString& value_json);

 private:
  Forward forward_;
};

}  // namespace platform::qt
