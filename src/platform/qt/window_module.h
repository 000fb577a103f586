// The window module: the web engine's side of the shell (windows hosting a web view and the page's
// script bridge). The shell module loads it when its first window opens, so the web engine's
// libraries stay out of the process until a window is wanted. This header includes no Qt header.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/shell.h"

namespace platform::qt {

// Windows by label, as the Shell offers them. Main thread.
class WindowSet {
 public:
  virtual ~WindowSet() = default;
  virtual bool has(const std::string& label) = 0;
  virtual std::optional<std::string> show(const std::string& label) = 0;
  virtual std::optional<std::string> focus(const std::string& label) = 0;
  virtual std::optional<std::string> create(const WindowSpec& desc) = 0;
};

// The module's file name; it sits beside the shell module.
inline constexpr const char* kWindowModuleName = "ombrix-service-window.so";

// The module's entry, found with dlsym as "ombrix_window_set". Called once, on the main thread,
// with the application running; the result lives until the process ends.
using MakeWindowSet = WindowSet* (*)(std::span<const EmbeddedAsset> assets, const CommandHandler* commands);

}  // namespace platform::qt
