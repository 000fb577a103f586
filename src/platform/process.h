// Starting child processes. The program lookup order in programs.cpp, the POSIX backend in
// posix/process.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"
#include "platform/system.h"

namespace platform {

enum class StdStream {
  Inherit,  // the child shares the parent's stream
  Null,     // the null device
  Pipe,     // a pipe; the parent's end is returned in the ChildProcess
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;                            // without the program itself
  std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing our environment
  StdStream in = StdStream::Inherit;
  StdStream out = StdStream::Inherit;
  StdStream err = StdStream::Inherit;
  bool detached = false;  // a session / process group of its own, never waited for
  // Streams of ours handed to the child as its descriptors 3, 4, … in this order (ours stay open
  // and ours to close). POSIX only: on Windows a spawn with any fails.
  std::vector<const StreamHandle*> pass_streams;
};
// The child starts with default signal dispositions and an empty signal mask, and inherits no
// descriptor of ours but its three standard streams and `pass_streams`.

// What waiting for a child gave: its exit code, or the signal that ended it (then no code); `ok`
// false with the error text when waiting failed.
struct WaitResult {
  bool ok = false;
  std::optional<int> exit_code;
  std::optional<int> signal;  // the signal that ended the child, when it had no exit code
  std::string error;
};

// A child started by spawn, move-only. It holds a handle on the process (a pidfd on Linux, the
// process HANDLE on Windows) until it goes away, so that killing it never reaches another process
// that got its id later. Letting it go neither waits for the child nor ends it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(int id, Handle process, bool detached)
      : id_(id), process_(std::move(process)), detached_(detached) {}

  bool valid() const { return process_.valid(); }
  // The process id, for log lines.
  int id() const { return id_; }
  // Waits for the child to end and reaps it. Fails once it has been reaped, and for a detached
  // child (reaped in the background).
  WaitResult wait();
  // Reaps the child if it has ended: its result, or nullopt while it still runs.
  std::optional<WaitResult> try_wait();
  // Ends the child at once (SIGKILL); it still has to be reaped. False when it was not there.
  bool kill();
  // Becomes readable (POSIX) or signalled (Windows) once the child has ended, for an event loop.
  NativeHandle native_handle() const { return process_.native_handle(); }

  // Our ends of the child's standard streams opened as StdStream::Pipe (writing to `in`, reading
  // `out` and `err`); empty for the others.
  StreamHandle in;
  StreamHandle out;
  StreamHandle err;

 private:
  int id_ = -1;
  Handle process_;
  bool detached_ = false;
  bool reaped_ = false;
};

// Starts the program (a path, not looked up). On failure returns the error text
// ("{} (os error {})"). A detached child is reaped in the background, so it never lingers as a
// zombie; it is never waited for.
std::pair<std::optional<ChildProcess>, std::string> spawn(const SpawnOptions& options);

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

// Starts that copy of the image we run (own_image_path: this very build, also after an upgrade
// replaced its file): nullopt when it is unknown (nothing started), else whether the process was
// created. It is never waited for.
inline std::optional<bool> spawn_own_copy(std::vector<std::pair<std::string, std::string>> env_set = {}) {
  auto exe = own_image_path();
  if (!exe) return std::nullopt;
  return spawn(own_copy_options(*exe, std::move(env_set))).first.has_value();
}

// Looks a program up by name: the folder of our own executable first, then (Windows) the system
// folder and the Windows folder, then each folder of PATH (empty entries and the current folder
// skipped). Must be a regular executable file; on Windows a name without an extension is looked up
// with ".exe" and no other.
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
