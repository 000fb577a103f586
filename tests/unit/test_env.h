// Reading and setting environment variables in tests, alike on POSIX and on Windows (where the
// program reads the process's environment block, not the C runtime's copy of it).
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/text.h"
#else
#include <cstdlib>
#endif

namespace test_env {

inline std::optional<std::string> get(const char* name) {
#ifdef _WIN32
  const std::u16string wide_name = to_utf16(name);
  const auto* key = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  const DWORD size = GetEnvironmentVariableW(key, nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(key, value.data(), size));
  return from_utf16(std::u16string(value.begin(), value.end()));
#else
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

// nullopt removes the variable.
inline void set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::u16string wide_name = to_utf16(name);
  const std::u16string wide_value = to_utf16(value.value_or(""));
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wide_value.c_str()) : nullptr);
#else
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

}  // namespace test_env
