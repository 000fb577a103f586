// Windows hosting a web view of the embedded assets, and the page's script bridge.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/shell.h"

namespace platform::qt {

// Before the first web-engine object is made: registers the asset scheme. (The web engine's
// sandbox, which refuses to start as root, is switched off for root by main before any thread
// starts.)
void prepare_web_engine();

class WindowHost {
 public:
  WindowHost(std::span<const EmbeddedAsset> assets, CommandHandler commands);
  ~WindowHost();
  bool has(const std::string& label);
  std::optional<std::string> show(const std::string& label);
  std::optional<std::string> focus(const std::string& label);
  std::optional<std::string> create(const WindowSpec& desc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::qt
