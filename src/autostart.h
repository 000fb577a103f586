// Autostart: the per-user Run value that starts the resident service at each logon.
//
// The value "ombrix-service" under Software\Microsoft\Windows\CurrentVersion\Run holds the running
// executable's full path between double quotation marks, nothing after it, so the program starts
// without arguments, as the resident service. It is the only record of the setting: the
// `autoStart` of config.json is never written here and never decides anything. On Linux the
// registry store keeps an XDG autostart entry in step with the value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config.h"

namespace platform {
class Registry;
}

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "ombrix-service";

// The value's data: "\"{exe}\"", or "\"\"" when the path is unknown.
std::string autostart_command(const std::optional<std::filesystem::path>& exe);

// Writes the value (on) or removes it (off) and logs "autostart {on|off} → {true|false} ({exe})"
// under `config`. Switching on: true only when the value was written; false when the Run key
// cannot be opened (it is never created) or the write fails. Switching off: true when the key cannot be opened or the value is already
// gone; false only when the removal itself fails. Never raises.
bool set_autostart_value(platform::Registry& registry, bool on, const std::optional<std::filesystem::path>& exe);
// The same for the running executable.
bool set_autostart_value(platform::Registry& registry, bool on);

// load_config with `autoStart` always present: whether the value exists (whatever it holds). Any
// failure to open the key or read the value reads as off. Never fails, never logs.
Config load_config_with_autostart(platform::Registry& registry);
