// Helpers for tests that start the real ombrix-service executable and talk to it over its real
// port, pipes and files. Each test gets a private temporary home with its own APPDATA,
// LOCALAPPDATA, HOME, XDG_* and TMPDIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

std::filesystem::path service_exe();
std::filesystem::path source_dir();

// The service installed in `folder` (created when missing): the executable and, unless
// `with_modules` is false, the desktop shell's modules that sit beside it. Hard links where the
// file system allows them, else copies. Returns the executable's path.
std::filesystem::path install_service(const std::filesystem::path& folder, bool with_modules = true);

// A private home folder, removed when the object goes away.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path localappdata() const { return root_ / "localappdata"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path data_dir() const { return appdata() / "ombrix" / "service"; }
  std::filesystem::path log_path() const { return data_dir() / "service.log"; }

  // The environment a test process gets: ours with the private folders, QT_QPA_PLATFORM=offscreen
  // and OMBRIX_AGENT_CORE=0 (tests of the agent replace it), plus `extra` (a value of std::nullopt
  // removes the variable).
  std::vector<std::string> env(const std::map<std::string, std::optional<std::string>>& extra = {}) const;

  std::string read_log() const;
  // Waits until the log holds `needle`; true when it appeared in time.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;

 private:
  std::filesystem::path root_;
};

enum class Stdin { Null, Pipe };

// A child process with optional pipes on its standard streams.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;  // without the program
    std::vector<std::string> env;   // "K=V" entries, the whole environment
    Stdin in = Stdin::Null;
    bool capture_stdout = false;
    bool capture_stderr = false;
    bool discard_stderr = false;    // the null device in place of ours, unless captured
    std::filesystem::path program;  // default: the service executable
    std::filesystem::path cwd;      // default: unchanged
  };
  explicit Process(const Options& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Writes all bytes to the child's stdin; false on failure.
  bool write_stdin(const std::string& bytes);
  void close_stdin();
  // Reads exactly n bytes (or fewer at end of stream / timeout) from the child's stdout.
  std::string read_stdout(size_t n, std::chrono::milliseconds timeout = 10s);
  std::string read_all_stderr(std::chrono::milliseconds timeout = 10s);
  // Waits for the child to end; its exit code (128+signal when killed), nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
  bool running();
  void kill_now(int sig = 9);

 private:
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<int> status_;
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
  void shutdown_write();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Connects repeatedly until the service accepts, up to `timeout`.
std::optional<Client> connect_when_up(std::chrono::milliseconds timeout = 15s, unsigned short port = 17374);

// Starts the resident service in `home` and waits until it listens; `program` is the executable
// to run (default: the service executable where it was built).
std::unique_ptr<Process> start_service(const TempHome& home,
                                       const std::map<std::string, std::optional<std::string>>& extra_env = {},
                                       const std::filesystem::path& program = {});

// Waits until nothing listens on the service port any more (between tests).
bool wait_port_free(std::chrono::milliseconds timeout = 10s, unsigned short port = 17374);

std::string read_file(const std::filesystem::path& path);

// Asks `done` until it holds, every `every`, for at least one try and up to `timeout`; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = 20ms);
// Waits until the file holds `needle`; true when it appeared in time.
bool wait_for_text(const std::filesystem::path& file, const std::string& needle, std::chrono::milliseconds timeout);

// The direct children of `pid` (those of all its threads).
std::vector<int> children_of(int pid);
// The agent processes (node) of the services started with this home's private folders: those
// whose environment names its APPDATA, zombies left out.
std::vector<int> agents_of(const TempHome& home);
// A size line of /proc/<pid>/status ("VmRSS", "VmHWM", ...), in KiB; 0 when /proc does not say.
size_t status_kib(int pid, const std::string& field);
// The peak resident size of a process so far (VmHWM), in KiB; 0 when /proc does not say.
size_t peak_resident_kib(int pid);
// Waits until the process is gone (or only a zombie is left of it); true when it went in time.
bool wait_process_gone(int pid, std::chrono::milliseconds timeout);

// A listening socket on 127.0.0.1:port (SO_REUSEADDR, backlog 4); throws when the port is taken.
int listen_on_loopback(unsigned short port = 17374);

}  // namespace harness
