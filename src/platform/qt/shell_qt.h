// The Qt backend of the desktop shell, built into the shell module (see platform/shell_backend.h).
// This header includes no Qt header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/shell.h"
#include "platform/shell_backend.h"

namespace platform::qt {

// Makes the calling thread Qt's main thread. Before any other thread uses Qt.
void claim_main_thread();

// The shell for this process. `argc`/`argv` must outlive it (QApplication keeps them).
std::unique_ptr<Shell> make_shell(int& argc, char** argv, ShellConfig config);

// Decodes a PNG image to RGBA (8 bits per channel, top to bottom); nullopt when unreadable.
// Any thread; needs no running application.
std::optional<RgbaImage> decode_png(std::span<const uint8_t> bytes);

}  // namespace platform::qt
