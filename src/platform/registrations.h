// What the service registers with the desktop for the current user: each browser's
// native-messaging host, the autostart command and the toast identity. Status codes are those of
// the Windows registry functions, which the service's log lines show: 0 success, 2 missing, 5
// access denied; others for faults of another kind.
//
// Windows maps each registration onto its HKEY_CURRENT_USER value (named below; REG_SZ texts):
//   native-messaging host  default value of kChromeHostKey / kEdgeHostKey
//   autostart command      value kRunValueName under kRunKey (the key is opened, never created)
//   toast identity         DisplayName and IconUri under kToastIdentityKey
// The Linux backend (posix/registrations.cpp) uses the files the desktop itself reads, and
// nothing else: reading a registration reads that file, so what is reported is what a browser or
// the session will do.
//   native-messaging host  a symbolic link {config home}/{browser folder}/NativeMessagingHosts/
//                          com.ombrix.service.json to the manifest; Chrome's folders are
//                          google-chrome and chromium (one browser family, each reading only its
//                          own folder), Edge's is microsoft-edge. A missing or dangling link, a
//                          regular file or a folder in its place is a missing registration.
//                          Checking also removes the temporary links that a writer killed before
//                          its rename left beside it.
//   autostart command      {config home}/autostart/ombrix-service.desktop; the command is its
//                          Exec= value
//   toast identity         the hidden desktop entry of kToastAppId and its colour icon
//                          (desktop_entry_path / desktop_icon_path)
// Without a config home (or a data home for the toast identity) every registration is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline constexpr long kRegSuccess = 0;
inline constexpr long kRegNotFound = 2;
inline constexpr long kRegAccessDenied = 5;

enum class Browser { chrome, edge };
// In the order the service checks and writes them.
inline constexpr Browser kBrowsers[] = {Browser::chrome, Browser::edge};

inline constexpr const char* kChromeHostKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ombrix.service";
inline constexpr const char* kEdgeHostKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ombrix.service";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "ombrix-service";
inline constexpr const char* kToastAppId = "cn.zelvo.mcp";
inline constexpr const char* kToastIdentityKey = "Software\\Classes\\AppUserModelID\\cn.zelvo.mcp";

// The registry key of a browser's native-messaging host: the name the log lines give it.
inline const char* native_host_key(Browser browser) {
  return browser == Browser::chrome ? kChromeHostKey : kEdgeHostKey;
}

// The outcome of writing the toast identity, one status per step.
struct ToastIdentityStatus {
  long key = kRegSuccess;         // creating or opening the identity; when not 0 nothing was written
  long display_name = kRegSuccess;
  std::optional<long> icon;       // nullopt: no icon was given
};

class Registrations {
 public:
  virtual ~Registrations() = default;

  // 0 when the browser's registration names `manifest` (the same file), 2 when it is missing or
  // names another file.
  virtual long check_native_host(Browser browser, const std::filesystem::path& manifest) = 0;
  // Registers `manifest` for the browser, replacing what was there; readers see the old or the
  // new registration, never none. A relative path is taken from the current folder.
  virtual long write_native_host(Browser browser, const std::filesystem::path& manifest) = 0;

  // 0 and the command when autostart is registered (whatever the command) and the session will
  // start it (Linux: an entry hidden or disabled reads as none), else 2 or the fault.
  virtual long read_autostart(std::string& command) = 0;
  // `command` is the Run value's data: the program between double quotation marks.
  virtual long write_autostart(std::string_view command) = 0;
  // 0 removed, 2 nothing there to remove.
  virtual long remove_autostart() = 0;

  // Writes the display name and, when given, the icon of the toast identity.
  virtual ToastIdentityStatus write_toast_identity(std::string_view display_name,
                                                   const std::optional<std::string>& icon_uri) = 0;
  // 0 and the registered display name, else 2 or the fault.
  virtual long read_toast_display_name(std::string& name) = 0;
};

// What the Linux desktop's files show of the program besides its command: its name (the autostart
// entry's Name) and its colour icon (a 32-pixel PNG file, the toast identity's icon). Windows
// reads neither. Reading registrations needs neither.
struct ProgramIdentity {
  std::string name;
  std::span<const uint8_t> icon_png;
};

// The current user's registrations on this system, written for `program`.
std::shared_ptr<Registrations> current_user_registrations(ProgramIdentity program);

// Whether two path texts name the same path by this system's rule: exactly on Linux; on Windows
// with ASCII letters compared without regard to case.
bool same_path_text(std::string_view a, std::string_view b);

}  // namespace platform
