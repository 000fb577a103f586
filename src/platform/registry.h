// The current user's registry: keys named by backslash paths, REG_SZ text values. Status codes
// are those of the Windows registry functions: 0 success, 2 not found, 5 access denied (others
// for failures of the store itself). Key paths and value names compare without regard to ASCII
// letter case; the empty value name is the key's default value. The key
// Software\Microsoft\Windows\CurrentVersion\Run exists from the start.
//
// POSIX backend (posix/registry.cpp): one store file under the local app-data folder, read and
// written whole (a temporary file and a rename) under a file lock. Values that mean a file to the
// Linux desktop keep that file in step (its folders taken from the environment at each call):
//   default value of Software\Google\Chrome\NativeMessagingHosts\com.ombrix.service
//       -> {config home}/google-chrome/NativeMessagingHosts/com.ombrix.service.json
//   default value of Software\Microsoft\Edge\NativeMessagingHosts\com.ombrix.service
//       -> {config home}/microsoft-edge/NativeMessagingHosts/com.ombrix.service.json
//          (both a copy of the manifest file the value names)
//   "ombrix-service" under ...\CurrentVersion\Run
//       -> {config home}/autostart/ombrix-service.desktop, starting the program the value quotes
//   "DisplayName" under Software\Classes\AppUserModelID\cn.zelvo.mcp
//       -> desktop_entry_path("cn.zelvo.mcp"), a hidden entry with that name and the icon below
//   "IconUri" under the same key -> desktop_icon_path("cn.zelvo.mcp"), the product's colour icon
// Setting such a value writes its file first: when the file cannot be written the value is left
// as it was and the status tells why (1012 the named manifest cannot be read, 13 a text no
// desktop entry can hold, 1013 the file cannot be written). Reading it gives 2 when its file is
// gone; deleting it removes the file too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr long kRegSuccess = 0;
inline constexpr long kRegNotFound = 2;
inline constexpr long kRegAccessDenied = 5;

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and any missing parents, or opens it when it exists.
  virtual long create_key(std::string_view key) = 0;
  // Opens an existing key: 2 when it does not exist.
  virtual long open_key(std::string_view key) = 0;
  // Sets a REG_SZ value of an existing key (2 when the key does not exist).
  virtual long set_string(std::string_view key, std::string_view name, std::string_view value) = 0;
  // Reads a REG_SZ value: 2 when the key or the value does not exist.
  virtual long query_string(std::string_view key, std::string_view name, std::string& value) = 0;
  // Removes a value: 2 when the key or the value does not exist.
  virtual long delete_value(std::string_view key, std::string_view name) = 0;
};

// The current user's registry of this system.
std::shared_ptr<Registry> current_user_registry();

// A registry kept in the given store file (the POSIX backend; tests use their own file).
std::shared_ptr<Registry> open_file_registry(const std::filesystem::path& store);

}  // namespace platform
