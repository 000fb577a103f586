// The window process's window hosting a web view of the embedded assets, and the page's script
// bridge (its calls forwarded, their answers handed back to the page).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/qt/shell_bridge.h"
#include "platform/shell.h"

namespace platform::qt {

// Before the application exists: registers the asset scheme.
void prepare_web_engine();

// The window, built and shown at once: `desc`'s page at ombrix://app/, its title, size and place.
// `forward` gets each call of the page; `on_closed` runs once, when the user has closed the window.
// Main thread, with the application running.
class PageWindow {
 public:
  PageWindow(const WindowSpec& desc, std::span<const EmbeddedAsset> assets, const std::string& key,
             ShellBridge::Forward forward, std::function<void()> on_closed);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // The answer to the page's call `id` (the value as JSON text).
  void answer(const std::string& id, bool ok, const std::string& value_json);
  void show();
  void focus();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::qt
