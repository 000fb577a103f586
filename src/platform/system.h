// Process-level facilities of the operating system that the service needs. POSIX backend in
// posix/system.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_var(const char* name);

// Roaming / local application-data folders (APPDATA / LOCALAPPDATA when set, else the desktop's
// own folders); nullopt when neither the variable nor a home folder gives one.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::filesystem::path temp_dir();

std::optional<std::filesystem::path> current_exe_path();
uint32_t current_process_id();

// True when standard input is a pipe (a FIFO or a socket).
bool stdin_is_pipe();

// "{message} (os error {code})" for a system error code (errno here).
std::string os_error_text(int code);

// Ends the process at once with `code`, without running destructors or stopping other threads.
[[noreturn]] void exit_process(int code);

}  // namespace platform
