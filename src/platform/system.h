// Process-level facilities of the operating system that the service needs. POSIX backend in
// posix/system.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_var(const char* name);

// Roaming / local application-data folders (APPDATA / LOCALAPPDATA when set, else the desktop's
// own folders); nullopt when neither the variable nor a home folder gives one. A variable that is
// set but not valid UTF-8 gives nullopt; an empty one gives the empty path.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::filesystem::path temp_dir();

std::optional<std::filesystem::path> current_exe_path();
uint32_t current_process_id();

// True when standard input is a pipe (a FIFO or a socket).
bool stdin_is_pipe();

// "{message} (os error {code})" for a system error code (errno here).
std::string os_error_text(int code);
// The code of the last failed system call on this thread (errno).
int last_os_error();

// Ends the process at once with `code`, without running destructors or stopping other threads.
[[noreturn]] void exit_process(int code);

// Gives the calling thread a name the system shows (debuggers, ps); long names are cut short.
void set_os_thread_name(const std::string& name);
// The name the system holds for the calling thread (a new thread inherits its creator's).
std::string os_thread_name();

// A file kept open for appending: every write lands at the end of the file as it then is, also
// when other processes append to it meanwhile. Not inherited by child processes.
struct AppendFile {
  intptr_t handle = -1;
};
// Opens (creating when missing, emptying first when `truncate`); the system error code on failure.
std::variant<AppendFile, int> open_append_file(const std::filesystem::path& path, bool truncate);
// Hands all bytes to the system, in one write when the system takes them whole. Errors ignored.
void append_bytes(AppendFile file, std::string_view bytes);

// Files the service reads are small; this cap is far above the real size of any of them.
inline constexpr uint64_t kMaxReadBytes = 16 * 1024 * 1024;
// The whole file; nullopt when it is missing, cannot be read, is not a regular file (a folder, a
// FIFO, a device) or holds more than `max_bytes`. Opening never blocks and never waits for a
// writer; a link is followed to the file it names.
std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxReadBytes);
// Creates or replaces the file with `bytes`. On failure the os_error_text of the fault.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a temporary file beside `path` and renames it over `path`, so readers see the old or the
// new content, never half of it. On failure the os_error_text of the fault (the old file stays).
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);
// The same, giving 0 or the errno of the failure.
int replace_file_errno(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
