// What the portable half of the platform layer (files.cpp, programs.cpp, stream.cpp) asks of each
// backend (posix/, win32/): the system calls behind steps written once. Not for callers above the
// platform layer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::backend {

// Makes the one folder `path` (its parent exists), for this user only whatever the umask: {} when
// made, the system's error when it failed, nullopt when something stands there already.
std::optional<std::error_code> make_private_directory(const std::filesystem::path& path);
// The error for a path where a folder should be and something else stands.
std::error_code not_a_directory();

// Creates or empties the regular file and writes all bytes, 0600 (this user only), synced to disk
// when `sync`: 0, or the system error code of the first failure.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync);

// The name a program called `name` has on disk ("node" is node.exe on Windows).
std::filesystem::path program_file_name(const std::string& name);
// Whether the file can be started as a program.
bool is_program_file(const std::filesystem::path& path);
// The system's own folders, searched after our own folder and before PATH (System32 and the
// Windows folder on Windows; none on Linux).
std::vector<std::filesystem::path> system_folders();
// The absolute folders of PATH, in order; empty and relative entries (the current folder) are
// never searched.
std::vector<std::filesystem::path> path_folders();

}  // namespace platform::backend

namespace platform {

struct ReadResult;  // platform/stream.h
// A read that failed with the system error `code`.
ReadResult error_result(int code);

}  // namespace platform
