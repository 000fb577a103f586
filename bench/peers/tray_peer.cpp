// Plain peer of shell_bench: the smallest Qt 6 Widgets tray app, one icon with one menu. It prints
// "event loop" on standard output once its event loop runs, and otherwise waits to be killed.
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor(120, 120, 120));
  QSystemTrayIcon tray{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("status")->setEnabled(false);
  menu.addAction("quit", &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip("tray peer");
  tray.show();
  QTimer::singleShot(0, [] {
    std::fputs("event loop\n", stdout);
    std::fflush(stdout);
  });
  return QApplication::exec();
}
