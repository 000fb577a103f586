// A tray icon as a StatusNotifierItem on the session bus, its menu served over
// com.canonical.dbusmenu: what the tray hosts of KDE, GNOME's AppIndicator extension and Wayland
// sessions show. Qt's own tray icon settles on this protocol or on XEmbed once per process, by
// whether a StatusNotifierWatcher runs at that moment; the shell uses this one whenever a watcher
// runs, so the icon also appears in a host that starts after the service.
#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

namespace platform::qt {

// Whether a StatusNotifierWatcher owns its name on `bus` now.
bool status_notifier_watcher_runs(const QDBusConnection& bus);

class StatusNotifierItem {
 public:
  // Shows the item with `icon`, `tooltip` and the actions of `menu` (read afresh at every request
  // of a host; clicks trigger them), registered with the watcher now and whenever one starts
  // again. `menu_on_click`: a click on the icon opens the menu, else it calls `on_activate` with
  // the click's place. `menu` must outlive the item. Main thread.
  StatusNotifierItem(QDBusConnection bus, const QIcon& icon, const QString& tooltip, QMenu* menu,
                     bool menu_on_click, std::function<void(int x, int y)> on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(const QIcon& icon);
  // The menu's actions changed: hosts read it again.
  void menu_changed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::qt
