// POSIX backend of platform/process.h: child processes and their pidfds, program files, waiting.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

#include "platform/backend.h"
#include "platform/system.h"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// A pipe whose ends are close-on-exec and above the standard descriptors, so that dup2 onto 0-2
// in the child always clears close-on-exec.
bool make_pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] > 2) {
      fds[i] = raw[i];
      continue;
    }
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
    ::close(raw[i]);
  }
  if (fds[0] < 0 || fds[1] < 0) {
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) ::close(fds[i]);
    return false;
  }
  return true;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& env_set) {
  std::map<std::string, std::string, std::less<>> replaced;
  for (const auto& [k, v] : env_set) replaced[k] = v;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    if (replaced.find(key) != replaced.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : replaced) out.push_back(k + "=" + v);
  return out;
}

// Reaps the child with that pid, blocking.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the pidfd's child: its result, or nullopt while it still runs and `wait` is false. A child
// not ours to reap (detached, or reaped already) fails as waiting for no child does.
std::optional<WaitResult> reap_child(int pidfd, bool not_ours, bool wait) {
  WaitResult result;
  if (not_ours || pidfd < 0) {
    result.error = os_error_text(ECHILD);
    return result;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | (wait ? 0 : WNOHANG)) == 0)
      break;
    if (errno == EINTR) continue;
    result.error = os_error_text(errno);
    return result;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  result.ok = true;
  if (info.si_code == CLD_EXITED) result.exit_code = info.si_status;
  else result.signal = info.si_status;
  return result;
}

}  // namespace

fs::path backend::program_file_name(const std::string& name) { return name; }

bool backend::is_program_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> backend::system_folders() { return {}; }

// Empty and relative entries of PATH would mean the current folder.
std::vector<fs::path> backend::path_folders() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::pair<std::optional<ChildProcess>, std::string> spawn(const SpawnOptions& options) {
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const StdStream modes[3] = {options.in, options.out, options.err};
  auto close_pipes = [&] {
    for (auto& p : pipes)
      for (int& fd : p)
        if (fd >= 0) ::close(fd), fd = -1;
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdStream::Pipe && !make_pipe(pipes[i])) {
      int code = errno;
      close_pipes();
      return {std::nullopt, os_error_text(code)};
    }
  }

  // The handed-over descriptors are copied above every target number first, so that no copy
  // lands on a descriptor another one still has to be taken from; dup2 onto the target then
  // clears close-on-exec on it.
  const int first_free = 3 + static_cast<int>(options.pass_streams.size());
  std::vector<int> passed;
  auto close_passed = [&] {
    for (int fd : passed) ::close(fd);
    passed.clear();
  };
  for (const StreamHandle* stream : options.pass_streams) {
    int copy = ::fcntl(stream->native_handle(), F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) {
      int code = errno;
      close_passed();
      close_pipes();
      return {std::nullopt, os_error_text(code)};
    }
    passed.push_back(copy);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdStream::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == StdStream::Pipe) {
      // The child reads its input from the pipe's reading end and writes to the writing ends.
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    }
  }
  for (size_t i = 0; i < passed.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, passed[i], 3 + static_cast<int>(i));
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s{options.program.string()};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_s = child_environment(options.env_set);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_passed();

  // The child's ends are its own now.
  for (int i = 0; i < 3; ++i) {
    int& child_end = i == 0 ? pipes[i][0] : pipes[i][1];
    if (child_end >= 0) ::close(child_end), child_end = -1;
  }
  if (rc != 0) {
    close_pipes();
    return {std::nullopt, os_error_text(rc)};
  }

  // A handle on the child while it is still ours to reap, so its pid cannot have gone to another.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    close_pipes();
    return {std::nullopt, os_error_text(code)};
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ChildProcess child(pid, Handle(pidfd), options.detached);
  child.in = StreamHandle(std::exchange(pipes[0][1], -1));
  child.out = StreamHandle(std::exchange(pipes[1][0], -1));
  child.err = StreamHandle(std::exchange(pipes[2][0], -1));
  if (options.detached) {
    try {
      std::thread([pid] { reap(pid); }).detach();
    } catch (...) {
      // Without a reaper the child is collected when we end.
    }
  }
  return {std::move(child), std::string()};
}

WaitResult ChildProcess::wait() {
  WaitResult result = reap_child(process_.native_handle(), detached_ || reaped_, true).value_or(WaitResult{});
  reaped_ = reaped_ || result.ok;
  return result;
}

std::optional<WaitResult> ChildProcess::try_wait() {
  auto result = reap_child(process_.native_handle(), detached_ || reaped_, false);
  if (result && result->ok) reaped_ = true;
  return result;
}

bool ChildProcess::kill() {
  return valid() && !reaped_ && ::syscall(SYS_pidfd_send_signal, process_.native_handle(), SIGKILL, nullptr, 0) == 0;
}

bool open_url(const std::string& url) {
  std::optional<fs::path> opener;
  for (const auto& folder : backend::path_folders()) {
    if (backend::is_program_file(folder / "xdg-open")) {
      opener = folder / "xdg-open";
      break;
    }
  }
  if (!opener) return false;
  SpawnOptions o;
  o.program = *opener;
  o.args = {url};
  o.in = o.out = o.err = StdStream::Null;
  o.detached = true;
  return spawn(o).first.has_value();
}

}  // namespace platform
