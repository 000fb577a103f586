#include "platform/qt/shell_window.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QUuid>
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
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include "appcontext.h"
#include "platform/qt/qt_common.h"
#include "platform/qt/shell_bridge.h"

namespace platform::qt {
namespace {

constexpr const char* kScheme = "ombrix";
constexpr const char* kHost = "app";

QByteArray content_type(const QString& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"}, {".htm", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},       {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},
      {".json", "application/json"}, {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : types)
    if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
  return "application/octet-stream";
}

// Serves the embedded assets, decompressing the stored Brotli stream on each request.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(std::span<const EmbeddedAsset> assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kHost)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    QString path = url.path();
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    auto bytes = read_embedded_asset(assets_, path.toStdString());
    if (!bytes) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    auto* body = new QBuffer(job);
    body->setData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    body->open(QIODevice::ReadOnly);
    job->reply(content_type(path), body);
  }

 private:
  std::span<const EmbeddedAsset> assets_;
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

std::string random_key() {
  std::random_device rd;
  std::string key;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += digits[rd() % 16];
  return key;
}

// The page side of the bridge, injected before any page script runs: window.__OMBRIX__.core.invoke.
QString page_shim(const std::string& key) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel;
  if (channel_js.open(QIODevice::ReadOnly)) channel = QString::fromUtf8(channel_js.readAll());
  const QString shim = QStringLiteral(R"JS(
(function () {
  "use strict";
  if (typeof qt === "undefined" || !qt.webChannelTransport) return;
  var KEY = "%1";
  var pending = new Map();
  var waiting = [];
  var bridge = null;
  var next = 1;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.ombrix;
    bridge.answer.connect(function (id, ok, valueJson) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      var value;
      try { value = JSON.parse(valueJson); } catch (e) { value = valueJson; }
      (ok ? call.resolve : call.reject)(value);
    });
    waiting.splice(0).forEach(function (send) { send(); });
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = String(next++);
      var json;
      try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      var send = function () { bridge.invoke(id, String(command), json === undefined ? "null" : json, KEY); };
      if (bridge) send(); else waiting.push(send);
    });
  }
  Object.defineProperty(window, "__OMBRIX__", {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS")
                           .arg(QString::fromStdString(key));
  return channel + shim;
}

struct Window {
  QPointer<QWidget> widget;
  QPointer<QWebEngineView> view;
};

}  // namespace

void prepare_web_engine() {
  // The web engine refuses to run as root with its sandbox on: main switches it off for root
  // (platform::settle_tray_environment) before any thread starts.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

struct WindowHost::Impl {
  std::span<const EmbeddedAsset> assets;
  CommandHandler commands;
  std::string key = random_key();  // drawn per start, never stored
  QWebEngineProfile* profile = nullptr;
  std::map<std::string, Window> windows;

  // The web engine starts only when the first window opens.
  QWebEngineProfile* ensure_profile() {
    if (profile) return profile;
    profile = new QWebEngineProfile(qApp);  // off the record: nothing written to disk
    profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(assets, profile));
    QWebEngineScript script;
    script.setName(QStringLiteral("ombrix-bridge"));
    script.setSourceCode(page_shim(key));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
    return profile;
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return nullptr;
    if (!it->second.widget) {
      windows.erase(it);
      return nullptr;
    }
    return &it->second;
  }
};

WindowHost::WindowHost(std::span<const EmbeddedAsset> assets, CommandHandler commands)
    : impl_(std::make_unique<Impl>()) {
  impl_->assets = assets;
  impl_->commands = std::move(commands);
}

WindowHost::~WindowHost() = default;

bool WindowHost::has(const std::string& label) { return impl_->find(label) != nullptr; }

std::optional<std::string> WindowHost::show(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return "no window with the label " + label;
  w->widget->showNormal();
  w->widget->raise();
  return std::nullopt;
}

std::optional<std::string> WindowHost::focus(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return "no window with the label " + label;
  w->widget->activateWindow();
  if (w->view) w->view->setFocus();
  return std::nullopt;
}

std::optional<std::string> WindowHost::create(const WindowSpec& desc) {
  if (impl_->find(desc.label)) return "a window with the label " + desc.label + " already exists";
  if (desc.inner_width <= 0 || desc.inner_height <= 0) return std::string("invalid window size");
  QWebEngineProfile* profile = impl_->ensure_profile();

  auto* widget = new QWidget();
  widget->setAttribute(Qt::WA_DeleteOnClose);  // closing destroys the window and its page
  widget->setWindowTitle(qstr(desc.title));
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(widget);
  auto* page = new AppPage(profile, view);
  auto* channel = new QWebChannel(page);
  auto* bridge = new ShellBridge(impl_->commands, impl_->key, page);
  channel->registerObject(QStringLiteral("ombrix"), bridge);
  page->setWebChannel(channel);
  view->setPage(page);
  layout->addWidget(view);

  if (desc.resizable) widget->resize(desc.inner_width, desc.inner_height);
  else widget->setFixedSize(desc.inner_width, desc.inner_height);
  if (desc.centered)
    if (QScreen* screen = QGuiApplication::primaryScreen())
      widget->move(screen->availableGeometry().center() - widget->rect().center());

  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/" + qstr(desc.page));
  view->load(url);

  impl_->windows[desc.label] = Window{widget, view};
  widget->show();
  widget->raise();
  widget->activateWindow();
  return std::nullopt;
}

}  // namespace platform::qt
