// Toasts as freedesktop notifications: org.freedesktop.Notifications.Notify on the session bus,
// sent by the sink's notification thread (platform/toast_thread.h), so no caller ever waits for
// the desktop. The D-Bus error text is what a refused or undeliverable toast reports.
#include "platform/qt/notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/desktop_files.h"
#include "platform/registrations.h"
#include "platform/shell_backend.h"
#include "platform/toast_thread.h"

namespace platform {
namespace {

constexpr int kCallTimeoutMs = 5000;
// Toasts waiting for the thread: with a server that never answers, one goes out every 5 s.
constexpr size_t kQueueCapacity = 32;

// The name the desktop shows as the notification's source: the toast identity's DisplayName when
// it is registered, else the application id itself (as a toast without identity shows it).
QString source_name(const std::string& app_id) {
  std::string name;
  if (app_id == kToastAppId && current_user_registrations({})->read_toast_display_name(name) == kRegSuccess &&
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

QString error_text(const QDBusMessage& reply, const char* fallback) {
  QString why = reply.errorMessage();
  if (why.isEmpty()) why = reply.errorName();
  if (why.isEmpty()) why = QString::fromLatin1(fallback);
  return why;
}

// What the thread learned when it connected, kept per application id.
struct Source {
  std::string app_id;
  QString name;
  QString icon;
};

std::optional<std::string> send(QDBusConnection& bus, const Source& source, const std::string& heading,
                                const std::string& body) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The desktop entry hint lets the server take the name and icon from our hidden desktop entry.
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(source.app_id));
  call << source.name                          // app_name
       << static_cast<uint>(0)                 // replaces_id
       << source.icon                          // app_icon
       << QString::fromStdString(heading)      // summary
       << QString::fromStdString(body)         // body
       << QStringList()                        // actions
       << hints                                // hints
       << static_cast<int>(-1);                // expire_timeout: the server's default
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
  return error_text(reply, "notification not accepted").toStdString();
}

// The thread's connection to the session bus, made afresh while there is none: a bus that comes up
// after the service (a session still starting) carries the toasts from then on. nullopt once
// connected, else why there is no bus.
std::optional<std::string> connect(QDBusConnection& bus) {
  static const QString name = QStringLiteral("ombrix-notify");
  if (bus.isConnected()) return std::nullopt;
  QDBusConnection::disconnectFromBus(name);
  bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  if (!bus.isConnected()) {
    QString why = bus.lastError().message();
    return why.isEmpty() ? std::string("no D-Bus session bus") : why.toStdString();
  }
  // One round trip to the bus itself now: whatever a blocking call needs on this thread (the
  // wake-ups of the D-Bus layer among it) is made here, not when the first toast goes out.
  QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  (void)bus.call(ping, QDBus::Block, kCallTimeoutMs);
  return std::nullopt;
}

// On the notification thread: its connection, tried once now and again for each toast while
// there is none.
SendToast open_bus() {
  QDBusConnection bus(QStringLiteral("ombrix-notify"));
  (void)connect(bus);
  return [bus, source = Source()](const std::string& app_id, const std::string& heading,
                                  const std::string& body) mutable -> std::optional<std::string> {
    if (auto no_bus = connect(bus)) return no_bus;
    if (source.app_id != app_id) source = {app_id, source_name(app_id), icon_file(app_id)};
    return send(bus, source, heading, body);
  };
}

ToastThread& toast_thread() {
  static ToastThread* thread = new ToastThread("notify", kQueueCapacity, &open_bus);  // runs to the end
  return *thread;
}

}  // namespace

std::shared_ptr<ToastSink> make_dbus_toast_sink(PanicHandler report_panic) {
  return toast_thread().sink(std::move(report_panic));
}

void start_dbus_notifications() { toast_thread().start(); }

}  // namespace platform
