// The current user's registry: keys named by backslash paths, REG_SZ text values. Status codes
// are those of the Windows registry functions: 0 success, 2 not found, 5 access denied (others
// for failures of the store itself). Key paths and value names compare without regard to ASCII
// letter case; the empty value name is the key's default value. The key
// Software\Microsoft\Windows\CurrentVersion\Run exists from the start.
//
// POSIX backend (posix/registry.cpp): one store file under the local app-data folder, read and
// written whole (a temporary file and a rename) under a file lock.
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
