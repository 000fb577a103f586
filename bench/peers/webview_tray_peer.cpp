// Plain peer of the settings window for window_bench: the smallest Qt tray app that opens a web
// view the usual way (default profile, WA_DeleteOnClose) on a menu click. Its page asks one
// QWebChannel object for an answer on load and writes it into the document title, so the bench
// can time the click to the first answered call as it does for the service.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

class Answerer : public QObject {
  Q_OBJECT
 public slots:
  QString ask(const QString& what) { return "answer to " + what; }
};

static const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>peer</title>
<script src="qrc:///qtwebchannel/qwebchannel.js"></script></head><body><p>peer</p><script>
new QWebChannel(qt.webChannelTransport, (ch) => ch.objects.answerer.ask('config', (a) => { document.title = a; }));
</script></body></html>)";

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo MCP");
  QApplication::setQuitOnLastWindowClosed(false);
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(QColor(230, 57, 70));
  QSystemTrayIcon tray(QIcon(QPixmap::fromImage(image)));
  tray.setToolTip("Zelvo MCP");  // the bench finds the docked icon by this name
  QMenu menu;
  QAction* status = menu.addAction("status");
  status->setEnabled(false);
  QWebEngineView* open = nullptr;
  QObject::connect(menu.addAction("open"), &QAction::triggered, [&] {
    if (open) return open->raise();
    open = new QWebEngineView();
    open->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(open, &QObject::destroyed, [&] { open = nullptr; });
    open->setWindowTitle("Zelvo MCP · 设置");
    open->setFixedSize(360, 460);
    auto* channel = new QWebChannel(open->page());
    channel->registerObject("answerer", new Answerer);
    open->page()->setWebChannel(channel);
    open->setHtml(kPage, QUrl("qrc:///peer/"));
    open->show();
  });
  QObject::connect(menu.addAction("quit"), &QAction::triggered, &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu.popup(QCursor::pos());
  });
  tray.show();
  return app.exec();
}

#include "webview_tray_peer.moc"
