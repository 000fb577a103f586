// Autostart: the Run value written, removed and read through the registry.
#include "autostart.h"

#include "log.h"
#include "platform/registry.h"
#include "platform/system.h"

std::string autostart_command(const std::optional<std::filesystem::path>& exe) {
  return "\"" + (exe ? exe->string() : std::string()) + "\"";
}

namespace {

// Removed, or not there to begin with.
bool removed(long status) { return status == platform::kRegSuccess || status == platform::kRegNotFound; }

}  // namespace

bool set_autostart_value(platform::Registry& registry, bool on, const std::optional<std::filesystem::path>& exe) {
  bool result;
  if (on) {
    // Only a write that took place switches it on: "not found" here means the key went away first.
    result = registry.open_key(kRunKey) == platform::kRegSuccess &&
             registry.set_string(kRunKey, kRunValueName, autostart_command(exe)) == platform::kRegSuccess;
  } else {
    // Without the key there is no value to remove.
    result = registry.open_key(kRunKey) != platform::kRegSuccess || removed(registry.delete_value(kRunKey, kRunValueName));
  }
  write_log("config", std::string("autostart ") + (on ? "on" : "off") + " → " + (result ? "true" : "false") + " (" +
                          (exe ? exe->string() : std::string()) + ")");
  return result;
}

bool set_autostart_value(platform::Registry& registry, bool on) {
  return set_autostart_value(registry, on, platform::current_exe_path());
}

Config load_config_with_autostart(platform::Registry& registry) {
  Config config = load_config();
  std::string ignored;
  config.auto_start = registry.open_key(kRunKey) == platform::kRegSuccess &&
                      registry.query_string(kRunKey, kRunValueName, ignored) == platform::kRegSuccess;
  return config;
}
