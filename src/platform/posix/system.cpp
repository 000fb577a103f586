#include "platform/system.h"

#include <atomic>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktop_files.h"
#include "text.h"

namespace platform {

namespace {

// A variable that gives a folder only when it is set, valid UTF-8, non-empty and absolute (the
// rule of the desktop's base-directory variables).
std::optional<std::filesystem::path> absolute_dir_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir() {
  auto home = env_var("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

// The desktop's base directory: the variable when it is set, valid UTF-8, non-empty and absolute,
// else the folder under the home folder.
std::optional<std::filesystem::path> xdg_dir(const char* xdg_var, const char* home_suffix) {
  if (auto xdg = absolute_dir_var(xdg_var)) return xdg;
  if (auto home = home_dir()) return *home / home_suffix;
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(const char* windows_var, const char* xdg_var,
                                                  const char* home_suffix) {
  if (const char* raw = std::getenv(windows_var)) {
    if (!is_valid_utf8(raw)) return std::nullopt;
    return std::filesystem::path(raw);
  }
  return xdg_dir(xdg_var, home_suffix);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return app_data_dir("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return app_data_dir("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> desktop_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> desktop_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path temp_dir() {
  auto tmp = env_var("TMPDIR");
  if (tmp && !tmp->empty()) return std::filesystem::path(*tmp);
  return "/tmp";
}

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

bool stdin_is_pipe() {
  struct stat st {};
  if (fstat(0, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU form: returns the text
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return errno; }

void exit_process(int code) { _exit(code); }

void set_os_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string os_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::variant<AppendFile, int> open_append_file(const std::filesystem::path& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  return AppendFile{fd};
}

void append_bytes(AppendFile file, std::string_view bytes) {
  if (file.handle >= 0) write_all(static_cast<int>(file.handle), bytes);
}

std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// 0, or the errno of the first failure.
int write_fd_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (!write_all(fd, bytes) || (sync && ::fsync(fd) != 0)) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

std::optional<std::string> error_text_of(int err) {
  if (err == 0) return std::nullopt;
  return os_error_text(err);
}

}  // namespace

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return error_text_of(write_fd_file(path, bytes, false));
}

int replace_file_errno(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own per call, so two saves racing in one process never share a temporary file.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
  int err = write_fd_file(tmp, bytes, true);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  return error_text_of(replace_file_errno(path, bytes));
}

}  // namespace platform
