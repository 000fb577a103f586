// UTF-8 and UTF-16 conversions and user-only security descriptors, shared by the Win32 backend.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::win32 {

// The text as UTF-16; invalid UTF-8 sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
// The text as UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view wide);

// Security attributes whose descriptor gives the current user alone full access, inherited by
// what is created inside a folder; nullptr when the user's identity cannot be read. Not inheritable
// as a handle.
SECURITY_ATTRIBUTES* user_only_security();
// Gives an existing file or folder that user-only access list (failures ignored).
void make_user_only(const std::filesystem::path& path);

}  // namespace platform::win32
