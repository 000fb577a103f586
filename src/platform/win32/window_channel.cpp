// Win32 side of platform/window_channel.h: this build has no settings window, so no process is
// ever started as its window process.
#include "platform/window_channel.h"

namespace platform {

std::optional<std::variant<StreamHandle, std::string>> take_window_channel() { return std::nullopt; }

}  // namespace platform
