// POSIX backend of platform/system.h: environment, folders, files read and written safely.
#include "platform/system.h"


#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "platform/backend.h"
#include "platform/desktop_files.h"
#include "platform/temp_files.h"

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

namespace {

constexpr const char* kOwnImage = "/proc/self/exe";

// Whether `path` names the very file this process runs.
bool is_own_image(const std::filesystem::path& path) {
  struct stat image {}, file {};
  return ::stat(kOwnImage, &image) == 0 && ::stat(path.c_str(), &file) == 0 && image.st_dev == file.st_dev &&
         image.st_ino == file.st_ino;
}

}  // namespace

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(kOwnImage, ec);
  if (ec) return std::nullopt;
  // The kernel marks an image whose file was replaced or removed: the program is installed at the
  // path without the mark (unless the file is really named so).
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = p.string();
  if (text.ends_with(kDeleted) && !is_own_image(p)) return text.substr(0, text.size() - kDeleted.size());
  return p;
}

std::optional<std::filesystem::path> own_image_path() { return std::filesystem::path(kOwnImage); }

void replace_with_installed_program(char** argv, const std::function<void(const std::string&)>& log) {
  auto installed = current_exe_path();
  if (!installed || is_own_image(*installed) || ::access(installed->c_str(), X_OK) != 0) return;
  log("the program was updated since this copy started: the installed one takes its place (" +
      installed->string() + ")");
  ::execv(installed->c_str(), argv);
  log("cannot start " + installed->string() + ": " + os_error_text(errno));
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

void exit_process(int code) { _exit(code); }

void set_os_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string os_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

namespace {

// Opens `path` with `flags` (O_CREAT making it 0600) without blocking on a FIFO or a device, and
// keeps it only when it is a regular file; clears O_NONBLOCK again. The descriptor, or -errno.
int open_regular(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A file whose whole content is ours gets exactly 0600: the umask may have taken bits away from
// the creation mode, and an emptied file may have been made by someone else's rules.
void make_private(int fd) { (void)::fchmod(fd, 0600); }

}  // namespace

std::variant<AppendFile, int> open_append_file(const std::filesystem::path& path, bool truncate, bool follow_link) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0) | (follow_link ? 0 : O_NOFOLLOW);
  int fd = open_regular(path, flags);
  if (fd < 0) return -fd;
  struct stat st {};
  if (truncate || (::fstat(fd, &st) == 0 && st.st_size == 0)) make_private(fd);
  return AppendFile{fd};
}

std::optional<std::error_code> backend::make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::nullopt;
    return std::error_code(errno, std::generic_category());
  }
  (void)::chmod(path.c_str(), 0700);  // the umask may have taken bits away
  return std::error_code();
}

std::error_code backend::not_a_directory() { return std::error_code(ENOTDIR, std::generic_category()); }

void append_bytes(AppendFile file, std::string_view bytes) {
  if (file.handle >= 0) write_all(static_cast<int>(file.handle), bytes);
}

std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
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

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int backend::write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return -fd;
  make_private(fd);
  if (!write_all(fd, bytes) || (sync && ::fsync(fd) != 0)) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

bool process_runs(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

int StagedFile::commit() {
  if (temp_.empty()) return EINVAL;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;  // the destructor removes it
  temp_.clear();
  return 0;
}

bool copy_file_capped(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t max_bytes) {
  // Read whole first: a FIFO, a folder or a file over the cap makes no copy.
  const auto bytes = read_file(from, max_bytes);
  if (bytes && backend::write_whole_file(to, *bytes, false) == 0) return true;
  ::unlink(to.c_str());
  return false;
}

void settle_tray_environment() {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

}  // namespace platform
