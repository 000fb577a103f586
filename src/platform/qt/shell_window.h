// The window process's window hosting a web view of the embedded assets, and the page's script
// bridge (its calls forwarded, their answers handed back to the page).
#pragma once

#include <QWidget>

#include <functional>
#include <span>
#include <string>

#include "platform/qt/shell_bridge.h"
#include "platform/shell_backend.h"

class QCloseEvent;
class QWebEngineProfile;
class QWebEngineView;

namespace platform::qt {

// Before the application exists: registers the asset scheme.
void prepare_web_engine();

// The window, built and shown at once: `desc`'s page at ombrix://app/, its title, size and place,
// in a web-engine profile of its own (off the record: nothing written to disk).
// `forward` gets each call of the page; `on_closed` runs once, when the user has closed the window.
// Main thread, with the application running.
class PageWindow final : public QWidget {
 public:
  PageWindow(const WindowSpec& desc, const AssetReader& read_asset, const std::string& key,
             ShellBridge::Forward forward, std::function<void()> on_closed);
  ~PageWindow() override;

  // The answer to the page's call `id` (the value as JSON text).
  void answer(const std::string& id, bool ok, const std::string& value_json);
  // Shows the window again (restored when minimised) above the others.
  void bring_to_front();
  void focus();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  ShellBridge* bridge_ = nullptr;
  std::function<void()> on_closed_;
};

}  // namespace platform::qt
