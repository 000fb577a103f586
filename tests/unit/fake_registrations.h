// Registrations held in memory, whose every call can be made to answer a given status or to throw;
// each call is recorded.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registrations.h"

class FakeRegistrations final : public platform::Registrations {
 public:
  // What is registered.
  std::map<platform::Browser, std::filesystem::path> hosts;
  std::optional<std::string> autostart;
  std::optional<std::string> toast_name, toast_icon;

  // A status to answer instead of doing the call, by the call's name as recorded below (without
  // its argument): "check_native_host chrome", "write_autostart", "toast key", "toast name",
  // "toast icon", ...
  std::map<std::string, long> fail;
  // Every call throws this text instead.
  std::optional<std::string> throws;
  std::vector<std::string> calls;

  static const char* name(platform::Browser b) { return b == platform::Browser::chrome ? "chrome" : "edge"; }

  long check_native_host(platform::Browser browser, const std::filesystem::path& manifest) override {
    if (long s = call(std::string("check_native_host ") + name(browser))) return s;
    auto it = hosts.find(browser);
    return it != hosts.end() && it->second == manifest ? platform::kRegSuccess : platform::kRegNotFound;
  }
  long write_native_host(platform::Browser browser, const std::filesystem::path& manifest) override {
    if (long s = call(std::string("write_native_host ") + name(browser))) return s;
    hosts[browser] = manifest;
    return platform::kRegSuccess;
  }
  long read_autostart(std::string& command) override {
    if (long s = call("read_autostart")) return s;
    if (!autostart) return platform::kRegNotFound;
    command = *autostart;
    return platform::kRegSuccess;
  }
  long write_autostart(std::string_view command) override {
    if (long s = call("write_autostart")) return s;
    autostart = std::string(command);
    return platform::kRegSuccess;
  }
  long remove_autostart() override {
    if (long s = call("remove_autostart")) return s;
    if (!autostart) return platform::kRegNotFound;
    autostart.reset();
    return platform::kRegSuccess;
  }
  platform::ToastIdentityStatus write_toast_identity(std::string_view display_name,
                                                     const std::optional<std::string>& icon_uri) override {
    platform::ToastIdentityStatus status;
    if ((status.key = call("toast key"))) return status;
    if (!(status.display_name = call("toast name"))) toast_name = std::string(display_name);
    if (icon_uri) {
      status.icon = call("toast icon");
      if (!*status.icon) toast_icon = *icon_uri;
    }
    return status;
  }
  long read_toast_display_name(std::string& out) override {
    if (long s = call("read_toast_display_name")) return s;
    if (!toast_name) return platform::kRegNotFound;
    out = *toast_name;
    return platform::kRegSuccess;
  }

 private:
  long call(const std::string& what) {
    calls.push_back(what);
    if (throws) throw std::runtime_error(*throws);
    auto it = fail.find(what);
    return it == fail.end() ? platform::kRegSuccess : it->second;
  }
};
