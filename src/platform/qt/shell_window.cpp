// The window process's window: a web view of the embedded assets, served on a scheme of our own,
// and the page's side of the script bridge.
#include "platform/qt/shell_window.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <string_view>
#include <utility>

#include "platform/page_script.h"
#include "platform/qt/qt_common.h"
#include "platform/qt/shell_bridge.h"

namespace platform::qt {
namespace {

constexpr const char* kScheme = "ombrix";
constexpr const char* kHost = "app";

// Serves the embedded assets, decompressing the stored Brotli stream on each request.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(AssetReader read_asset, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), read_asset_(std::move(read_asset)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kHost)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    QString path = url.path();
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    auto bytes = read_asset_(path.toStdString());
    if (!bytes) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    auto* body = new QBuffer(job);
    body->setData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    body->open(QIODevice::ReadOnly);
    job->reply(asset_content_type(path.toStdString()), body);
  }

 private:
  AssetReader read_asset_;
};

// Keeps the main frame on the embedded pages: the script bridge is for them alone.
class AppPage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    return !is_main_frame || url.scheme() == QLatin1String(kScheme);
  }
};

// The page side of the bridge, injected before any page script runs: window.__OMBRIX__.core.invoke.
QString page_shim(const std::string& key) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel;
  if (channel_js.open(QIODevice::ReadOnly)) channel = QString::fromUtf8(channel_js.readAll());
  // The web channel's own script first; the answers come as JSON text.
  static constexpr std::string_view transport = R"JS(
    if (typeof qt === "undefined" || !qt.webChannelTransport) return null;
    var bridge = null;
    var waiting = [];
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.ombrix;
      bridge.answer.connect(function (id, ok, valueJson) {
        var value;
        try { value = JSON.parse(valueJson); } catch (e) { value = valueJson; }
        settle(id, ok, value);
      });
      waiting.splice(0).forEach(function (send) { send(); });
    });
    return function (id, command, args, key) {
      var send = function () { bridge.invoke(id, command, args, key); };
      if (bridge) send(); else waiting.push(send);
    };
)JS";
  const QString shim = QString::fromStdString(page_bridge_script(key, transport));
  return channel + shim;
}

}  // namespace

void prepare_web_engine() {
  // The web engine refuses to run as root with its sandbox on: the service switches it off for
  // root (platform::settle_tray_environment) before any thread starts, and its window process
  // inherits that environment.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageWindow::PageWindow(const WindowSpec& desc, const AssetReader& read_asset, const std::string& key,
                       ShellBridge::Forward forward, std::function<void()> on_closed)
    : on_closed_(std::move(on_closed)) {
  profile_ = new QWebEngineProfile();
  profile_->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(read_asset, profile_));
  QWebEngineScript script;
  script.setName(QStringLiteral("ombrix-bridge"));
  script.setSourceCode(page_shim(key));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  auto* page = new AppPage(profile_, view_);
  auto* channel = new QWebChannel(page);
  bridge_ = new ShellBridge(std::move(forward), page);
  channel->registerObject(QStringLiteral("ombrix"), bridge_);
  page->setWebChannel(channel);
  view_->setPage(page);
  layout->addWidget(view_);

  setWindowTitle(qstr(desc.title));
  if (desc.resizable) resize(desc.inner_width, desc.inner_height);
  else setFixedSize(desc.inner_width, desc.inner_height);
  if (desc.centered)
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());

  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/" + qstr(desc.page));
  view_->load(url);

  show();
  raise();
  activateWindow();
}

PageWindow::~PageWindow() {
  // The page before its profile: the engine requires it.
  delete view_;
  delete profile_;
}

void PageWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted() && on_closed_) std::exchange(on_closed_, nullptr)();
}

void PageWindow::answer(const std::string& id, bool ok, const std::string& value_json) {
  emit bridge_->answer(qstr(id), ok, qstr(value_json));
}

void PageWindow::bring_to_front() {
  showNormal();
  raise();
}

void PageWindow::focus() {
  activateWindow();
  view_->setFocus();
}

}  // namespace platform::qt
