// Toasts as freedesktop notifications: org.freedesktop.Notifications.Notify on the session bus,
// sent by one notification thread that takes them from a bounded queue, so no caller ever waits
// for the desktop. The D-Bus error text is what a refused or undeliverable toast reports.
#include "platform/qt/notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/desktop_files.h"
#include "platform/registrations.h"
#include "platform/shell_backend.h"
#include "platform/thread.h"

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

struct Toast {
  std::string app_id, heading, body;
  ToastSink::Done done;
  PanicHandler report_panic;  // the sink's: where a `done` that throws goes
};

void finish(const Toast& toast, std::optional<std::string> error) noexcept {
  try {
    if (toast.done) toast.done(std::move(error));
  } catch (...) {
    if (toast.report_panic) toast.report_panic(std::current_exception());
  }
}

// What the thread learned when it connected, kept per application id.
struct Source {
  std::string app_id;
  QString name;
  QString icon;
};

class Notifier {
 public:
  static Notifier& instance() {
    static Notifier* notifier = new Notifier();  // never destroyed: its thread runs to the end
    return *notifier;
  }

  void push(Toast toast) {
    std::string refused = "too many notifications waiting to be sent";
    {
      std::lock_guard lock(mutex_);
      if (!thread_error_.empty()) {
        refused = thread_error_;
      } else if (queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(toast));
        wake_.notify_one();
        return;
      }
    }
    finish(toast, refused);
  }

  void start() {
    {
      std::lock_guard lock(mutex_);
      if (started_) return;
      started_ = true;
    }
    if (auto error = start_detached_thread("notify", 0, [this] { run(); })) {
      std::deque<Toast> waiting;
      {
        std::lock_guard lock(mutex_);
        thread_error_ = "failed to spawn thread: " + *error;
        waiting.swap(queue_);
      }
      for (auto& toast : waiting) finish(toast, thread_error_);
    }
  }

 private:
  Notifier() = default;

  // The thread's connection to the session bus, made afresh while there is none: a bus that comes
  // up after the service (a session still starting) carries the toasts from then on. nullopt once
  // connected, else why there is no bus.
  static std::optional<std::string> connect(QDBusConnection& bus) {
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

  void run() {
    QDBusConnection bus(QStringLiteral("ombrix-notify"));
    (void)connect(bus);
    Source source;
    for (;;) {
      Toast toast;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        toast = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto no_bus = connect(bus)) {
        finish(toast, no_bus);
        continue;
      }
      if (source.app_id != toast.app_id) source = {toast.app_id, source_name(toast.app_id), icon_file(toast.app_id)};
      finish(toast, send(bus, source, toast));
    }
  }

  static std::optional<std::string> send(QDBusConnection& bus, const Source& source, const Toast& toast) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop entry hint lets the server take the name and icon from our hidden desktop entry.
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(toast.app_id));
    call << source.name                               // app_name
         << static_cast<uint>(0)                      // replaces_id
         << source.icon                               // app_icon
         << QString::fromStdString(toast.heading)     // summary
         << QString::fromStdString(toast.body)        // body
         << QStringList()                             // actions
         << hints                                     // hints
         << static_cast<int>(-1);                     // expire_timeout: the server's default
    QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
    return error_text(reply, "notification not accepted").toStdString();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Toast> queue_;
  bool started_ = false;
  std::string thread_error_;
};

class DbusToastSink final : public ToastSink {
 public:
  explicit DbusToastSink(PanicHandler report_panic) : report_panic_(std::move(report_panic)) {}

  void send(const std::string& app_id, const std::string& heading, const std::string& body, Done done) override {
    Notifier::instance().push({app_id, heading, body, std::move(done), report_panic_});
  }

 private:
  PanicHandler report_panic_;
};

}  // namespace

std::shared_ptr<ToastSink> make_dbus_toast_sink(PanicHandler report_panic) {
  return std::make_shared<DbusToastSink>(std::move(report_panic));
}

void start_dbus_notifications() { Notifier::instance().start(); }

}  // namespace platform
