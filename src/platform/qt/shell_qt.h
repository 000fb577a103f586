// The Qt backend of the desktop shell. This header includes no Qt header, so the entry can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/shell.h"

namespace platform::qt {

struct ShellConfig {
  std::string app_name;
  std::string app_version;
  std::string app_id;
  std::span<const EmbeddedAsset> assets;     // served to web views, decompressed per request
  std::optional<RgbaImage> window_icon;      // the windows' icon
  CommandHandler commands;                   // the page's commands; false: "Command {} not found"
};

// The shell for this process. `argc`/`argv` must outlive it (QApplication keeps them).
std::unique_ptr<Shell> make_shell(int& argc, char** argv, ShellConfig config);

// Decodes a PNG image to RGBA (8 bits per channel, top to bottom); nullopt when unreadable.
// Any thread; needs no running application.
std::optional<RgbaImage> decode_png(std::span<const uint8_t> bytes);

}  // namespace platform::qt
