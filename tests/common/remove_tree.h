// Removing a test's folder with everything in it, also on Windows while this process holds a file
// in it open (the service log stays open for the whole process).
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef _WIN32
// True when another handle has the file open: it could be deleted only once that handle is closed.
inline bool held_open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}
#endif

// Errors are ignored. On Windows a file held open is left in place with the folders above it:
// deleted, it would linger unreadable until closed, and std::filesystem::remove_all would retry
// its folder for ever.
inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
#ifdef _WIN32
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return;
  if (std::filesystem::is_directory(status)) {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const auto& entry : entries) remove_tree(entry);
  } else if (held_open(path)) {
    return;
  }
  std::filesystem::remove(path, ec);
#else
  std::filesystem::remove_all(path, ec);
#endif
}
