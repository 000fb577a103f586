// Autostart: the command registered, removed and read through the registrations.
#include "core/autostart.h"

#include "core/log.h"
#include "platform/system.h"

// The command: "\"{exe}\"", or "\"\"" when the path is unknown.
static std::string autostart_command(const std::optional<std::filesystem::path>& exe) {
  return "\"" + (exe ? exe->string() : std::string()) + "\"";
}

// Turning on writes the quoted executable path; turning off removes the entry. Both outcomes are
// logged with the path, for example "autostart on → true (path)".
bool set_autostart_value(platform::Registrations& registrations, bool on,
                         const std::optional<std::filesystem::path>& exe) {
  bool result;
  if (on) {
    // With no known executable path, the written command is just an empty quoted string.
    result = registrations.write_autostart(autostart_command(exe)) == platform::kRegSuccess;
  } else {
    const long status = registrations.remove_autostart();
    result = status == platform::kRegSuccess || status == platform::kRegNotFound;  // removed, or never there
  }
  write_log("config", std::string("autostart ") + (on ? "on" : "off") + " → " + (result ? "true" : "false") + " (" +
                          (exe ? exe->string() : std::string()) + ")");
  return result;
}

bool set_autostart_value(platform::Registrations& registrations, bool on) {
  // Uses the path of the running program.
  return set_autostart_value(registrations, on, platform::current_exe_path());
}

Config load_config_with_autostart(platform::Registrations& registrations) {
  Config config = load_config();
  std::string ignored;
  // The registration decides auto_start, not config.json: any read status other than success
  // counts as off. The value read back is never compared with our path.
  config.auto_start = registrations.read_autostart(ignored) == platform::kRegSuccess;
  return config;
}
