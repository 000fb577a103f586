// The words a service test is written in, the same on Linux and under Wine: a private home, the
// real executable started in it, a connection to its port, a line read from it, a line waited for
// in its log. Each platform starts the program its own way (service_posix.cpp, service_win32.cpp),
// so a scenario written with these runs on both.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/process.h"
#include "platform/stream.h"
#endif

namespace harness {

using namespace std::chrono_literals;

// How long a wait for a log line or a start lasts by default: Wine starts programs slowly.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds kLogWait = 30s, kStartWait = 30s;
#else
inline constexpr std::chrono::milliseconds kLogWait = 10s, kStartWait = 20s;
#endif

// The log line of a service that serves its port.
inline constexpr char kListening[] = "[ipc] listening on 127.0.0.1:17374";

std::filesystem::path service_exe();

// Environment changes for a started program: a value of std::nullopt removes the variable (not on
// Windows, where a started program always gets ours with these added).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A private home folder (collision-safe, removed with everything in it when the object goes away)
// and the data folders the program finds through the environment a started program gets. On
// Windows its name has non-ASCII letters and a space.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appdata() const;       // APPDATA
  std::filesystem::path localappdata() const;  // LOCALAPPDATA
  std::filesystem::path tmp() const;           // the temporary folder (TMPDIR, TEMP and TMP)
  std::filesystem::path data_dir() const { return appdata() / "ombrix" / "service"; }
  std::filesystem::path log_path() const { return data_dir() / "service.log"; }

  // The environment a started program gets, "K=V" entries: on Linux the whole of it (ours with the
  // private folders, QT_QPA_PLATFORM=offscreen and nothing of the developer's desktop session), on
  // Windows what is added to ours (the private folders); both with OMBRIX_AGENT_CORE=0 (tests of
  // the agent replace it), plus `extra`.
  std::vector<std::string> env(const EnvChanges& extra = {}) const;

  std::string read_log() const;
  // Waits until the log holds `needle` at or after byte `from`; true when it appeared in time.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = kLogWait, size_t from = 0) const;

 private:
  std::filesystem::path root_;
};

enum class Stdin { Null, Pipe };

// A child process with optional pipes on its standard streams, killed (and waited for) when the
// object goes away if it still runs.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;  // without the program
    std::vector<std::string> env;   // "K=V" entries: the whole environment (on Windows: added to ours)
    Stdin in = Stdin::Null;
    bool capture_stdout = false;
    bool capture_stderr = false;
    bool discard_stderr = false;    // the null device in place of ours, unless captured
    std::filesystem::path program;  // default: the service executable
    std::filesystem::path cwd;      // default: unchanged (Linux only)
  };
  explicit Process(const Options& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Writes all bytes to the child's stdin; false on failure.
  bool write_stdin(const std::string& bytes);
  void close_stdin();
  // Reads exactly n bytes (or fewer at end of stream / timeout) from the child's stdout. On Windows
  // the reads block: the timeout is not kept.
  std::string read_stdout(size_t n, std::chrono::milliseconds timeout = 10s);
  std::string read_all_stderr(std::chrono::milliseconds timeout = 10s);
  // Waits for the child to end; its exit code (on Linux 128+signal when killed), nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
  bool running();
  // Ends the child (on Linux with the signal `sig`); it is still to be waited for.
  void kill_now(int sig = 9);

 private:
  int pid_ = -1;
  std::optional<int> status_;
#ifdef _WIN32
  platform::ChildProcess child_;
#else
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
#endif
};

// A blocking TCP client on 127.0.0.1.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  bool connect(unsigned short port = 17374);
  bool send(const std::string& bytes);
  // One line without its line feed; nullopt at end of stream or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
  void close();
#ifndef _WIN32
  void shutdown_write();
  int fd() const { return fd_; }
#endif

 private:
#ifdef _WIN32
  platform::TcpSocket socket_;
#else
  int fd_ = -1;
#endif
  std::string buffer_;
};

// Connects repeatedly until the service accepts, up to `timeout`.
std::optional<Client> connect_when_up(std::chrono::milliseconds timeout = 15s, unsigned short port = 17374);

// Starts the resident service in `home` and waits until it listens (throws, with its log, when it
// does not); `program` is the executable to run (default: the service executable where it was
// built).
std::unique_ptr<Process> start_service(const TempHome& home, const EnvChanges& extra_env = {},
                                       const std::filesystem::path& program = {});

// Waits until nothing listens on the service port any more (between tests).
bool wait_port_free(std::chrono::milliseconds timeout = 10s, unsigned short port = 17374);

// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Asks `done` until it holds, every `every`, for at least one try and up to `timeout`; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = 20ms);
// Waits until the file holds `needle` at or after byte `from`; true when it appeared in time.
bool wait_for_text(const std::filesystem::path& file, const std::string& needle, std::chrono::milliseconds timeout,
                   size_t from = 0);

}  // namespace harness
