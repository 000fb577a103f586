// The Qt shell: the application and its event loop, jobs from other threads, the tray icons, and
// the windows, each hosted by a process of its own.
#include "platform/qt/shell_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/fatal_error.h"
#include "platform/qt/notifications.h"
#include "platform/qt/qt_common.h"
#include "platform/qt/status_notifier.h"
#include "platform/qt/window_processes.h"
#include "platform/shell_backend.h"
#include "platform/system.h"

namespace platform::qt {
namespace {

// How long the windows' processes may take to end by themselves when the service ends.
constexpr std::chrono::milliseconds kWindowEndGrace{1000};

// The program's panic handler, from the shell's configuration (one shell per process): Qt's
// message handler below has no other way to reach it.
PanicHandler shell_panic_handler;

template <class F>
void run_on_main_guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    end_after_main_thread_fatal(shell_panic_handler, std::current_exception());
  }
}

// Qt gives up on some start failures (no usable display, no platform plugin) with a fatal message
// and abort(); the service reports them as its own fatal error instead, ending with code 101.
QtMessageHandler previous_handler = nullptr;
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (previous_handler) previous_handler(type, context, message);
    return;
  }
  std::string text = "error while running ombrix service: " + message.toStdString();
  try {
    fatal(text);
  } catch (...) {
    end_after_main_thread_fatal(shell_panic_handler, std::current_exception());
  }
}

// A tray icon is a StatusNotifierItem of ours while a StatusNotifierWatcher runs (made afresh when
// one starts later), else Qt's, which then speaks XEmbed: Qt settles on its protocol once per
// process, by whether a watcher ran at that moment.
struct Tray {
  QSystemTrayIcon* icon = nullptr;            // XEmbed, until a watcher runs
  std::unique_ptr<StatusNotifierItem> item;   // once one runs
  QMenu* menu = nullptr;
  QIcon image;
  QString tooltip;
  bool menu_on_left_click = false;
  std::function<void(const std::string&)> on_menu_event;
};

class QtShell final : public Shell {
 public:
  QtShell(int& argc, char** argv, ShellConfig config) : argc_(argc), argv_(argv), config_(std::move(config)) {}

  std::variant<int, std::string> run(SetupHook setup) override {
    shell_panic_handler = config_.report_panic;
    previous_handler = qInstallMessageHandler(on_qt_message);
    // Kept for the life of the process: jobs may be posted to it until the very end.
    app_ = new QApplication(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(qstr(config_.app_name));
    QApplication::setApplicationVersion(qstr(config_.app_version));
    QApplication::setDesktopFileName(qstr(config_.app_id));
    if (config_.window_icon) QApplication::setWindowIcon(make_icon(*config_.window_icon));
    bus_ = QDBusConnection::sessionBus();
    windows_ = std::make_unique<WindowProcesses>(config_);
    start_dbus_notifications();
    ready_.store(true, std::memory_order_release);
    if (setup)
      if (auto error = setup(*this)) return *error;
    const int code = QApplication::exec();
    // Nothing of the service outlives it: its windows end with it.
    windows_->end_all(kWindowEndGrace);
    return code;
  }

  bool post(std::function<void()> job) override {
    if (!ready_.load(std::memory_order_acquire)) return false;
    return QMetaObject::invokeMethod(
        app_, [job = std::move(job)] { run_on_main_guarded(job); }, Qt::QueuedConnection);
  }

  void exit(int code) override { QApplication::exit(code); }

  std::optional<std::string> create_tray(TrayIconSpec desc) override {
    if (!app_) return std::string("the shell is not running");
    if (trays_.count(desc.id)) return "a tray icon with the id " + desc.id + " already exists";
    Tray tray;
    tray.menu = new QMenu();
    tray.on_menu_event = std::move(desc.on_menu_event);
    tray.image = make_icon(desc.image);
    tray.tooltip = qstr(desc.tooltip);
    tray.menu_on_left_click = desc.menu_on_left_click;
    const std::string id = desc.id;
    trays_.emplace(id, std::move(tray));
    fill_menu(id, desc.menu);
    watch_for_status_notifier_watcher();
    if (status_notifier_watcher_runs(bus_)) {
      show_as_item(trays_[id]);
      return std::nullopt;
    }
    show_with_qt(trays_[id]);
    // Without a tray host the icon shows nothing until one starts: say so, or the service is
    // invisible without a word.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      const char* text = "no tray available yet (the icon appears once a tray host starts)";
      if (config_.log) config_.log("tray", text);
      std::fprintf(stderr, "ombrix-service: %s\n", text);
    }
    return std::nullopt;
  }

  bool has_tray(const std::string& id) override { return trays_.count(id) != 0; }

  std::optional<std::string> set_tray_menu(const std::string& id, const Menu& menu) override {
    if (!trays_.count(id)) return "no tray icon with the id " + id;
    fill_menu(id, menu);
    return std::nullopt;
  }

  std::optional<std::string> set_tray_image(const std::string& id, const RgbaImage& image) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return "no tray icon with the id " + id;
    Tray& tray = it->second;
    tray.image = make_icon(image);
    if (tray.icon) tray.icon->setIcon(tray.image);
    if (tray.item) tray.item->set_icon(tray.image);
    return std::nullopt;
  }

  bool has_window(const std::string& label) override { return windows_ && windows_->has(label); }
  std::optional<std::string> show_window(const std::string& label) override {
    if (!windows_) return "no window with the label " + label;
    return windows_->show(label);
  }
  std::optional<std::string> focus_window(const std::string& label) override {
    if (!windows_) return "no window with the label " + label;
    return windows_->focus(label);
  }
  std::optional<std::string> create_window(const WindowSpec& desc, WindowOpened opened) override {
    if (!windows_) return std::string("the shell is not running");
    return windows_->create(desc, std::move(opened));
  }

 private:
  // Once a watcher starts, every icon becomes a StatusNotifierItem (the XEmbed one goes).
  void watch_for_status_notifier_watcher() {
    if (watcher_) return;
    watcher_ = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), bus_,
                                       QDBusServiceWatcher::WatchForRegistration, app_);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceRegistered, app_, [this] {
      for (auto& [id, tray] : trays_) show_as_item(tray);
    });
  }

  // The icon as a StatusNotifierItem, with its image, hover text and menu as they are now.
  void show_as_item(Tray& tray) {
    if (tray.item) return;
    QMenu* menu = tray.menu;
    tray.item = std::make_unique<StatusNotifierItem>(bus_, tray.image, tray.tooltip, menu, tray.menu_on_left_click,
                                                     [menu](int, int) { menu->popup(QCursor::pos()); });
    if (tray.icon) {
      tray.icon->hide();
      tray.icon->deleteLater();
      tray.icon = nullptr;
    }
  }

  void show_with_qt(Tray& tray) {
    tray.icon = new QSystemTrayIcon(app_);
    tray.icon->setIcon(tray.image);
    tray.icon->setToolTip(tray.tooltip);
    tray.icon->setContextMenu(tray.menu);
    if (tray.menu_on_left_click) {
      QMenu* menu = tray.menu;
      QObject::connect(tray.icon, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
      });
    }
    tray.icon->show();
  }

  // The menu is edited in place: replacing the QMenu leaves stale items in StatusNotifierItem hosts.
  void fill_menu(const std::string& id, const Menu& menu) {
    Tray& tray = trays_[id];
    tray.menu->clear();
    for (const auto& item : menu.items) {
      // "&" would mark an access key: doubled, it is shown as it is.
      QAction* action = tray.menu->addAction(qstr(item.text).replace(QChar(u'&'), QStringLiteral("&&")));
      action->setEnabled(item.enabled);
      QObject::connect(action, &QAction::triggered, tray.menu, [this, id, item_id = item.id] {
        auto it = trays_.find(id);
        if (it == trays_.end() || !it->second.on_menu_event) return;
        auto handler = it->second.on_menu_event;
        run_on_main_guarded([&] { handler(item_id); });
      });
    }
    if (tray.item) tray.item->menu_changed();
  }

  int& argc_;
  char** argv_;
  ShellConfig config_;
  QApplication* app_ = nullptr;
  std::atomic<bool> ready_{false};
  std::map<std::string, Tray> trays_;
  QDBusConnection bus_{QString()};  // the session bus, once the application exists
  QDBusServiceWatcher* watcher_ = nullptr;
  std::unique_ptr<WindowProcesses> windows_;
};

}  // namespace

void claim_main_thread() {
  // Qt takes the first thread that uses it for its main thread; the application context decodes
  // its icon on a thread of its own before the application exists.
  (void)QThread::currentThread();
}

std::unique_ptr<Shell> make_shell(int& argc, char** argv, ShellConfig config) {
  return std::make_unique<QtShell>(argc, argv, std::move(config));
}

std::optional<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  QImage img;
  if (!img.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG")) return std::nullopt;
  img = img.convertToFormat(QImage::Format_RGBA8888);
  if (img.isNull()) return std::nullopt;
  RgbaImage out;
  out.width = static_cast<uint32_t>(img.width());
  out.height = static_cast<uint32_t>(img.height());
  out.pixels.resize(size_t{out.width} * out.height * 4);
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(out.pixels.data() + size_t(y) * out.width * 4, img.constScanLine(y), size_t{out.width} * 4);
  return out;
}

}  // namespace platform::qt
