// The Linux half of the service tests' vocabulary (service.h): the private home's folders and
// environment, processes started with posix_spawn, and a plain socket client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service.h"
#include "temp_folder.h"

// environ is this process's own environment, which TempHome::env reads as the base layer of a
// child's variables.
extern char** environ;

namespace harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path service_exe() { return OMBRIX_SERVICE_EXE; }

// Each subfolder stands in for a per-user location that env() points the child at. xdg-runtime is
// narrowed to owner-only permissions, the mode the XDG base directory rules require of a runtime
// folder.
TempHome::TempHome() {
  root_ = test_folders::make_temp_folder("ombrix-test-");
  for (const char* sub : {"appdata", "localappdata", "tmp", "home", "xdg-config", "xdg-data", "xdg-runtime"})
    fs::create_directories(root_ / sub);
  fs::permissions(root_ / "xdg-runtime", fs::perms::owner_all);
}

// Errors go into ec, so a failed removal never throws out of a destructor.
TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Builds the child's environment in three layers: this process's variables, then the home's
// folders and fixed settings over them, then extra, where a nullopt value deletes the name.
// Because vars is a std::map, each name appears once and the result comes out sorted by name. For
// example, extra {"OMBRIX_AGENT_CORE", nullopt} erases the "0" set below, so that variable is left
// out entirely.
std::vector<std::string> TempHome::env(const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Entries without '=' are skipped. find takes the first '=', so "A=b=c" gives name A and value
    // "b=c".
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Nothing of the developer's own session leaks into the child.
  for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "OMBRIX_RESPAWN",
                           "OMBRIX_AGENT_SCRIPT", "OMBRIX_AGENT_HOST", "OMBRIX_AGENT_DEVICE_NAME"})
    vars.erase(drop);
  vars["APPDATA"] = appdata().string();
  vars["LOCALAPPDATA"] = localappdata().string();
  vars["HOME"] = (root_ / "home").string();
  vars["XDG_CONFIG_HOME"] = (root_ / "xdg-config").string();
  vars["XDG_DATA_HOME"] = (root_ / "xdg-data").string();
  vars["XDG_RUNTIME_DIR"] = (root_ / "xdg-runtime").string();
  vars["TMPDIR"] = tmp().string();
  vars["QT_QPA_PLATFORM"] = "offscreen";
  vars["OMBRIX_AGENT_CORE"] = "0";
  // extra is applied last, so a test can override any value above or remove it with nullopt, which
  // the loop below then skips.
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

fs::path TempHome::appdata() const { return root_ / "appdata"; }
fs::path TempHome::localappdata() const { return root_ / "localappdata"; }
fs::path TempHome::tmp() const { return root_ / "tmp"; }

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string rather
// than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Recomputes the time left on each pass, so a retry after EINTR does not extend the wait. A
// deadline already past becomes a zero-timeout poll, which still reports data that is already
// waiting. A result above zero also covers hang-up, which callers then see as a zero-byte read.
// Returns false on time-out or on any other poll error.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Each standard stream gets either one end of a new pipe or /dev/null. stderr with neither capture
// nor discard keeps the parent's stderr. The pipes are O_CLOEXEC so the parent's ends do not leak
// into the child. The dup2 action gives the child its copy at 0, 1 or 2 without that flag.
Process::Process(const Options& o) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.in == Stdin::Pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.capture_stdout) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (o.capture_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else if (o.discard_stderr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // argv[0] is the program path, and o.args follow it.
  fs::path program = o.program.empty() ? service_exe() : o.program;
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes non-const char* arrays, so env is copied into strings those pointers can
  // refer to. Both vectors must outlive the call.
  std::vector<std::string> env_copy = o.env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends of the pipes. If it kept the write end of stdout or stderr
  // open, reads would never see end of file after the child exits. The closes come before the rc
  // check, so they also run when spawning failed.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  ::signal(SIGPIPE, SIG_IGN);
}

// A child still running is signalled and reaped, waiting up to five seconds, so tests do not leave
// processes behind.
Process::~Process() {
  if (running()) {
    kill_now();
    wait(5s);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

// Loops because write may accept only part of the buffer. Returns false on any error other than
// EINTR, such as EPIPE once the child has closed its stdin.
bool Process::write_stdin(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closing the write end is how the child sees end of file on stdin. Setting -1 keeps the
// destructor from closing the descriptor a second time.
void Process::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Returns up to n bytes, or fewer when the deadline passes or stdout closes. Each read asks only
// for what is still missing, so bytes past n stay in the pipe for the next call. The timeout
// covers the whole call, not each read.
std::string Process::read_stdout(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && wait_readable(out_fd_, deadline)) {
    ssize_t r = ::read(out_fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string Process::read_all_stderr(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (wait_readable(err_fd_, deadline)) {
    ssize_t r = ::read(err_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// A status once obtained is cached in status_ and returned at once on later calls, since the child
// has already been reaped. The child is polled with WNOHANG every 10 ms. A normal exit gives its
// code; death by a signal gives 128 plus the signal, so SIGKILL (9) gives 137. A waitpid error
// gives nullopt.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A zero timeout makes wait a single non-blocking check. If the child has just ended, that check
// also reaps it and caches the status.
bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  return !wait(0ms).has_value();
}

// Nothing is sent once status_ is set, because a reaped pid may already belong to another process.
void Process::kill_now(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

Client::~Client() { close(); }
// The moved-from client is left with fd_ -1, so its destructor does not close the socket now owned
// here.
Client::Client(Client&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

// Any earlier connection is closed first. On failure fd_ is -1 again, so a later close or
// destructor has nothing to release.
bool Client::connect(unsigned short port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

// MSG_NOSIGNAL makes sending to a closed peer return EPIPE instead of raising SIGPIPE.
bool Client::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Returns the next line without its '\n', reading only when buffer_ holds no complete line. Bytes
// after the line stay buffered: "a\nb" gives "a" and keeps "b". A '\r' before '\n' stays in the
// line. Time-out, end of stream or an error give nullopt, so a final line with no '\n' is never
// returned.
std::optional<std::string> Client::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!wait_readable(fd_, deadline)) return std::nullopt;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(r));
  }
}

// Half-closes the socket: the peer sees end of stream while replies can still be read here.
void Client::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Also drops any buffered partial line, so a later connect starts with an empty buffer.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

}  // namespace harness
