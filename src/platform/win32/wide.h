// UTF-8 and UTF-16 conversions, the system's error texts and user-only security descriptors, shared
// by the Win32 backend.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::win32 {

// The text as UTF-16; invalid UTF-8 sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
// The text as UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view wide);

// The system's message for an error code (a Win32 error or an HRESULT), without its line end;
// "Unknown error" when the system has none.
std::string system_message(DWORD code);
// An HRESULT as "{system_message} (0x80040154)".
std::string hresult_text(HRESULT result);

// Copies UTF-8 text into a fixed field, cut to fit with its terminating NUL, never inside a
// surrogate pair.
template <size_t N>
void copy_text(wchar_t (&field)[N], std::string_view text) {
  std::wstring wide = to_wide(text);
  if (wide.size() >= N) {
    wide.resize(N - 1);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  }
  std::copy(wide.begin(), wide.end(), field);
  field[wide.size()] = L'\0';
}

// Security attributes whose descriptor gives the current user alone full access, inherited by
// what is created inside a folder; nullptr when the user's identity cannot be read. Not inheritable
// as a handle.
SECURITY_ATTRIBUTES* user_only_security();
// Gives an existing file or folder that user-only access list (failures ignored).
void make_user_only(const std::filesystem::path& path);

}  // namespace platform::win32
