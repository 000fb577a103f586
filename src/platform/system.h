// Process-level facilities of the operating system that the service needs. The steps every platform
// shares in files.cpp and temp_files.cpp, the POSIX backend in posix/system.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// Where the program is installed: the path it was started from, also once that file has been
// replaced or removed (an in-place upgrade; Linux then names the running image "… (deleted)").
// What registrations, launchers and log lines name, and where the program's own files sit.
std::optional<std::filesystem::path> current_exe_path();
// The image this process runs, as the system still holds it, to start copies of this very build:
// "/proc/self/exe" on Linux (valid after an upgrade too), current_exe_path() on Windows, where a
// running program's file cannot be replaced.
std::optional<std::filesystem::path> own_image_path();
// When the program installed at current_exe_path() is no longer this process's image (an upgrade
// replaced it), replaces this process with it: the same arguments, environment, descriptors and
// process id; `log` gets one line first. Returns only when nothing was replaced (no upgrade, no
// program there, or the start failed). Main thread, before any other thread is started.
void replace_with_installed_program(char** argv, const std::function<void(const std::string&)>& log);
uint32_t current_process_id();

// True when standard input is a pipe (a FIFO or a socket).
bool stdin_is_pipe();

// "{message} (os error {code})" for a system error code (errno here).
std::string os_error_text(int code);

// Ends the process at once with `code`, without running destructors or stopping other threads.
// What the desktop shell shows for the process on the taskbar (Windows: its tray icons) is taken
// off first, whichever thread ends it.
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
// Opens for appending, creating the file 0600 when missing (`truncate` empties it first). Only a
// regular file is taken, and opening never blocks: a FIFO, a device or a folder is refused
// (EINVAL, or the error of the open); with `follow_link` false a symbolic link is refused too
// (ELOOP), for files in folders that other users can write. A file whose content is all ours (new
// or emptied) is made exactly 0600 whatever the umask. The system error code on failure.
std::variant<AppendFile, int> open_append_file(const std::filesystem::path& path, bool truncate,
                                               bool follow_link = true);
// Hands all bytes to the system, in one write when the system takes them whole. Errors ignored.
void append_bytes(AppendFile file, std::string_view bytes);

// Creates the folder with any missing parents; each folder made here is 0700 (this user only)
// whatever the umask, folders that exist are left as they are. The error of the first failure.
std::error_code create_private_directories(const std::filesystem::path& path);

// Files the service reads are small; this cap is far above the real size of any of them.
inline constexpr uint64_t kMaxReadBytes = 16 * 1024 * 1024;
// The whole file; nullopt when it is missing, cannot be read, is not a regular file (a folder, a
// FIFO, a device) or holds more than `max_bytes`. Opening never blocks and never waits for a
// writer; a link is followed to the file it names.
std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxReadBytes);
// What tells one state of a file from another without reading it: which file the path names and
// its size and modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t file = 0;  // inode
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file the path names (a link followed); nullopt when there is none to be had.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The files below are written 0600 (this user only) whatever the umask, and only over a regular
// file: writing never blocks on a FIFO or a device, which are refused (EINVAL, or the error of the
// open).
// Creates or replaces the file with `bytes`. On failure the os_error_text of the fault.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a temporary file beside `path` ("{name}.{pid}.{n}.tmp") and renames it over `path`, so
// readers see the old or the new content, never half of it. On failure the os_error_text of the
// fault (the old file stays).
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);
// The same, giving 0 or the errno of the failure.
int replace_file_errno(const std::filesystem::path& path, std::string_view bytes);

// Copies the regular file `from` (a link followed) to `to`, replacing a file there, for reading a
// file that another program keeps open and writes meanwhile: the copy holds the file as it was
// while it was copied. Windows uses the system's file copy (CopyFileExW), elsewhere the bytes are
// read as read_file reads them and written as write_file writes them (0600). Never blocks; false,
// with no file left at `to`, when `from` is missing, unreadable, not a regular file (a folder, a
// FIFO, a device) or holds more than `max_bytes`, or when the copy cannot be written.
bool copy_file_capped(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t max_bytes);

// replace_file in two steps, for a writer that decides only at the end whether its bytes should
// still replace the file: the temporary file is written (and synced) first, commit() renames it
// over the target, and a staged file never committed is removed when the object goes away.
class StagedFile {
 public:
  // The staged file, or the errno of the failure (nothing is left behind then).
  static std::variant<StagedFile, int> write(const std::filesystem::path& target, std::string_view bytes);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  // Renames the staged file over the target: 0, or the errno of the failure (then it is removed).
  int commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp);
  std::filesystem::path target_, temp_;
};

// A temporary name beside `target` that no other call of any process uses:
// "{name}.{pid}.{n}{suffix}".
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view suffix = ".tmp");

// Removes the temporary files (temp_path_beside with that suffix) that a process killed while
// replacing `path` left beside it: those of processes that no longer run, and this process's own,
// so call it before this process first replaces that file.
void remove_stale_temp_files(const std::filesystem::path& path, std::string_view suffix = ".tmp");

// Sets, before any thread of the process starts, what the environment of the tray mode must hold:
// the web engine of the settings window cannot run its sandbox as root, so for root it is switched
// off (QTWEBENGINE_DISABLE_SANDBOX=1). Threads read the environment, so nothing changes it later.
void settle_tray_environment();

}  // namespace platform
