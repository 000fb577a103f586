// Autostart: the per-user registration that starts the resident service at each logon.
//
// Its command is the running executable's full path between double quotation marks, nothing
// after it, so the program starts without arguments, as the resident service (on Windows the Run
// value "ombrix-service"; on Linux the Exec= of the session's autostart entry). It is the only
// record of the setting: the `autoStart` of config.json is never written here and never decides
// anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"
#include "platform/registrations.h"

using platform::kRunKey;
using platform::kRunValueName;


// Registers the command (on) or removes it (off) and logs "autostart {on|off} → {true|false}
// ({exe})" under `config`. The answer is whether the registration is now as asked: switching on
// is true only when the command was written; switching off is true when it was removed or was
// not there, false when it may still be there. Never raises.
bool set_autostart_value(platform::Registrations& registrations, bool on,
                         const std::optional<std::filesystem::path>& exe);
// The same for the running executable.
bool set_autostart_value(platform::Registrations& registrations, bool on);

// load_config with `autoStart` always present: whether autostart is registered (whatever its
// command). Any failure to read it reads as off. Never fails, never logs.
Config load_config_with_autostart(platform::Registrations& registrations);
