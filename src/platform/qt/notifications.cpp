// Toasts as freedesktop notifications: org.freedesktop.Notifications.Notify on the session bus.
// The call blocks the calling thread (any thread) for at most a few seconds; the D-Bus error text
// is what the caller reports when the notification is refused.
#include "platform/qt/notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <system_error>

#include "platform/desktop_files.h"
#include "platform/registrations.h"

namespace platform {
namespace {

constexpr int kCallTimeoutMs = 5000;

// The name the desktop shows as the notification's source: the toast identity's DisplayName when
// it is registered, else the application id itself (as a toast without identity shows it).
QString source_name(const std::string& app_id) {
  std::string name;
  if (app_id == kToastAppId && current_user_registrations()->read_toast_display_name(name) == kRegSuccess &&
      !name.empty())
    return QString::fromStdString(name);
  return QString::fromStdString(app_id);
}

// The icon file of the application id's desktop entry (written when the toast identity is
// registered), as an absolute path; empty when there is no data folder to hold it.
QString icon_file(const std::string& app_id) {
  auto path = desktop_icon_path(app_id);
  if (!path) return QString();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  return ec ? QString() : QString::fromStdString(absolute.string());
}

class DbusToastSink final : public ToastSink {
 public:
  std::optional<std::string> show(const std::string& app_id, const std::string& heading,
                                   const std::string& body) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      QString why = bus.lastError().message();
      if (why.isEmpty()) why = QStringLiteral("no D-Bus session bus");
      return why.toStdString();
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop entry hint lets the server take the name and icon from our hidden desktop entry.
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(app_id));
    call << source_name(app_id)                // app_name
         << static_cast<uint>(0)               // replaces_id
         << icon_file(app_id)                  // app_icon
         << QString::fromStdString(heading)    // summary
         << QString::fromStdString(body)       // body
         << QStringList()                      // actions
         << hints                              // hints
         << static_cast<int>(-1);              // expire_timeout: the server's default
    QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
    QString why = reply.errorMessage();
    if (why.isEmpty()) why = reply.errorName();
    if (why.isEmpty()) why = QStringLiteral("notification not accepted");
    return why.toStdString();
  }
};

}  // namespace

std::shared_ptr<ToastSink> make_dbus_toast_sink() { return std::make_shared<DbusToastSink>(); }

}  // namespace platform
