// Plain peer of the settings window for window_bench: the smallest Qt tray app that opens a web
// view the usual way (the default profile kept for the life of the process, WA_DeleteOnClose) on a
// menu click, showing the same settings page from its folder. A stand-in global object answers
// the page's first two commands through one QWebChannel object (settings off, no browser), so the
// bench times the click to the same drawn list as for the service.
//   webview_tray_peer FRONTEND_DIR
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

class Answerer : public QObject {
  Q_OBJECT
 public slots:
  QString invoke(const QString& command) {
    if (command == "cmd_get_config") return R"({"autoStart":false})";
    if (command == "cmd_list_browsers") return R"({"browsers":[]})";
    return "null";
  }
};

static const char* kStandIn = R"JS(
(function () {
  var answerer = null, waiting = [];
  new QWebChannel(qt.webChannelTransport, function (ch) {
    answerer = ch.objects.answerer;
    waiting.splice(0).forEach(function (go) { go(); });
  });
  window.__OMBRIX__ = { core: { invoke: function (command) {
    return new Promise(function (resolve) {
      var go = function () { answerer.invoke(command, function (r) { resolve(JSON.parse(r)); }); };
      if (answerer) go(); else waiting.push(go);
    });
  } } };
})();
)JS";

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo MCP");  // the bench finds the docked icon by this name
  QApplication::setQuitOnLastWindowClosed(false);
  const QString page = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("frontend")).filePath("index.html");

  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(QColor(230, 57, 70));
  QSystemTrayIcon tray(QIcon(QPixmap::fromImage(image)));
  QMenu menu;
  menu.addAction("status")->setEnabled(false);
  QWebEngineView* open = nullptr;
  QObject::connect(menu.addAction("open"), &QAction::triggered, [&] {
    if (open) return open->raise();
    static bool engine_ready = false;  // the engine starts with the first window, as the service's
    if (!engine_ready) {
      QFile channel_js(":/qtwebchannel/qwebchannel.js");
      channel_js.open(QIODevice::ReadOnly);
      QWebEngineScript script;
      script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + kStandIn);
      script.setInjectionPoint(QWebEngineScript::DocumentCreation);
      script.setWorldId(QWebEngineScript::MainWorld);
      QWebEngineProfile::defaultProfile()->scripts()->insert(script);
      engine_ready = true;
    }
    open = new QWebEngineView();
    open->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(open, &QObject::destroyed, [&] { open = nullptr; });
    open->setWindowTitle("Zelvo MCP · 设置");
    open->setFixedSize(360, 460);
    auto* channel = new QWebChannel(open->page());
    channel->registerObject("answerer", new Answerer);
    open->page()->setWebChannel(channel);
    open->load(QUrl::fromLocalFile(page));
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
