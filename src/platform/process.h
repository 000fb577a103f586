// Starting child processes. POSIX backend in posix/process.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/system.h"

namespace platform {

enum class StdStream {
  Inherit,  // the child shares the parent's stream
  Null,     // the null device
  Pipe,     // a pipe; the parent's end is returned in SpawnedProcess
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;                            // without the program itself
  std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing our environment
  StdStream in = StdStream::Inherit;
  StdStream out = StdStream::Inherit;
  StdStream err = StdStream::Inherit;
  bool detached = false;  // a session / process group of its own, never waited for
  // Descriptors of ours handed to the child as its descriptors 3, 4, … in this order (ours stay
  // open and ours to close).
  std::vector<int> pass_fds;
};
// The child starts with default signal dispositions and an empty signal mask, and inherits no
// descriptor of ours but its three standard streams and `pass_fds`.

struct SpawnedProcess {
  int pid = -1;
  int stdin_fd = -1;   // parent's writing end when in == Pipe
  int stdout_fd = -1;  // parent's reading end when out == Pipe
  int stderr_fd = -1;  // parent's reading end when err == Pipe
};

// Starts the program (a path, not looked up). On failure returns the error text
// ("{} (os error {})"). A detached child is reaped in the background, so it never lingers as a
// zombie; do not wait_process it.
std::pair<std::optional<SpawnedProcess>, std::string> spawn(const SpawnOptions& options);

// A copy of this program as the bridge and the watchdog start it: `exe` with no arguments, the
// standard streams on the null device (so the copy does not take bridge mode), detached, with
// `env_set` added to our environment.
inline SpawnOptions own_copy_options(const std::filesystem::path& exe,
                                     std::vector<std::pair<std::string, std::string>> env_set = {}) {
  SpawnOptions o;
  o.program = exe;
  o.env_set = std::move(env_set);
  o.in = o.out = o.err = StdStream::Null;
  o.detached = true;
  return o;
}

// Starts that copy of our own executable: nullopt when our own path is unknown (nothing started),
// else whether the process was created. It is never waited for.
inline std::optional<bool> spawn_own_copy(std::vector<std::pair<std::string, std::string>> env_set = {}) {
  auto exe = current_exe_path();
  if (!exe) return std::nullopt;
  return spawn(own_copy_options(*exe, std::move(env_set))).first.has_value();
}

// Waits for the child. The exit code, or nullopt when it ended by a signal (no code); the second
// member is the error text when waiting failed.
struct WaitResult {
  bool ok = false;
  std::optional<int> exit_code;
  std::optional<int> signal;  // the signal that ended the child, when it had no exit code
  std::string error;
};
WaitResult wait_process(int pid);

// Ends the child at once (SIGKILL); it still has to be waited for. False when it was not there.
bool kill_process(int pid);

// A handle on a child (a pidfd): a signal sent through it never reaches another process that got
// the pid later, and it becomes readable once the child has ended. Open it while the child is still
// ours to reap; close it with close_fd. The error text when the system has none to give.
std::variant<int, std::string> open_process_handle(int pid);
// Ends the handle's child at once (SIGKILL); false when it has already ended.
bool kill_process_handle(int handle);
// Reaps the handle's child: its result, or nullopt while it still runs and `wait` is false.
std::optional<WaitResult> reap_process_handle(int handle, bool wait);

// Looks a program up by name: the folder of our own executable first, then each folder of PATH
// (empty entries and the current folder skipped). Must be a regular executable file.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Opens a link in the default web browser (xdg-open with the link as its one argument, no shell).
bool open_url(const std::string& url);

// Opening links, as the tray's download item and the settings page's command do it. Unit tests give
// a fake of their own.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the opener for the link without waiting for it; false when it could not be started.
  virtual bool open(const std::string& url) = 0;
};
// The desktop's own opener: open_url above.
inline std::shared_ptr<UrlOpener> system_url_opener() {
  struct SystemOpener final : UrlOpener {
    bool open(const std::string& url) override { return open_url(url); }
  };
  static const auto opener = std::make_shared<SystemOpener>();
  return opener;
}

}  // namespace platform
