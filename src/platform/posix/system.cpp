#include "platform/system.h"
#include <cstdlib>
#include <unistd.h>
namespace platform {
std::optional<std::string> env_var(const char* name) { const char* v = std::getenv(name); if (!v) return std::nullopt; return std::string(v); }
std::optional<std::filesystem::path> roaming_app_data_dir() { return std::nullopt; }
std::optional<std::filesystem::path> local_app_data_dir() { return std::nullopt; }
std::filesystem::path temp_dir() { return "/tmp"; }
std::optional<std::filesystem::path> current_exe_path() { return std::nullopt; }
uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }
bool stdin_is_pipe() { return false; }
std::string os_error_text(int code) { return std::to_string(code); }
void exit_process(int code) { _exit(code); }
}
