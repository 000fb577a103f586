// The Windows half of the service tests' vocabulary (service.h): the private home's folders (a name
// with non-ASCII letters and a space), programs started through the program's own spawn with the
// environment block they are created with (Wine takes APPDATA and its kin from that block, not from
// the Unix environment), and a client on the program's own socket.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <variant>

#include "base/text.h"
#include "platform/system.h"
#include "remove_tree.h"
#include "service.h"
#include "temp_folder.h"

namespace harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path service_exe() { return utf8_path(OMBRIX_SERVICE_EXE); }

TempHome::TempHome() {
  root_ = test_folders::make_temp_folder("ombrix home \xC3\xA9\xE8\xAE\xBE ", platform::temp_dir());
  // Only the three folders that env() names are created here.
  for (const char* sub : {"Roaming", "Local", "Temp"}) fs::create_directories(root_ / sub);
}

TempHome::~TempHome() { remove_tree(root_); }

fs::path TempHome::appdata() const { return root_ / "Roaming"; }
fs::path TempHome::localappdata() const { return root_ / "Local"; }
fs::path TempHome::tmp() const { return root_ / "Temp"; }

// Unlike on Linux, the block starts empty instead of from the test's own environment. It holds
// just the home's folders and the agent setting, with paths written with backslashes on the UTF-8
// form of root_. extra can add or replace names but not remove them, since a nullopt value throws
// std::logic_error. std::map keeps the output sorted by name.
std::vector<std::string> TempHome::env(const EnvChanges& extra) const {
  const std::string root = path_utf8(root_);
  std::map<std::string, std::optional<std::string>> vars = {
      {"APPDATA", root + "\\Roaming"}, {"LOCALAPPDATA", root + "\\Local"}, {"TEMP", root + "\\Temp"},
      {"TMP", root + "\\Temp"},        {"USERPROFILE", root},              {"OMBRIX_AGENT_CORE", "0"}};
  for (const auto& [name, value] : extra) {
    if (!value) throw std::logic_error("a started program always gets our " + name + " on Windows");
    vars[name] = value;
  }
  std::vector<std::string> out;
  // Dereferencing is valid for every entry because a nullopt value has already thrown above.
  for (const auto& [name, value] : vars) out.push_back(name + "=" + *value);
  return out;
}

// A file that cannot be read yields an empty string, as on Linux.
std::string read_file(const fs::path& path) { return platform::read_file(path).value_or(""); }

// A working folder cannot be passed here, so a non-empty cwd throws instead of being ignored
// silently.
Process::Process(const Options& o) {
  if (!o.cwd.empty()) throw std::logic_error("no working folder for a started program on Windows");
  platform::SpawnOptions options;
  options.program = o.program.empty() ? service_exe() : o.program;
  options.args = o.args;
  // Each entry is split at its first '='. An entry without one becomes that name with an empty
  // value.
  for (const auto& entry : o.env) {
    const auto eq = entry.find('=');
    options.env_set.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  options.in = o.in == Stdin::Pipe ? platform::StdStream::Pipe : platform::StdStream::Null;
  options.out = o.capture_stdout ? platform::StdStream::Pipe : platform::StdStream::Null;
  // There is no discard choice here: stderr that is not captured always goes to the null stream.
  options.err = o.capture_stderr ? platform::StdStream::Pipe : platform::StdStream::Null;
  auto [child, error] = platform::spawn(options);
  if (!child) throw std::runtime_error("spawn: " + error);
  child_ = std::move(*child);
  pid_ = child_.id();
}

Process::~Process() {
  if (running()) {
    kill_now();
    wait(5s);
  }
}

bool Process::write_stdin(const std::string& bytes) { return !child_.in.write_all({bytes}); }

void Process::close_stdin() { child_.in.close(); }

// The timeout is unused. Reads block until n bytes have arrived or a read returns a result other
// than Data.
std::string Process::read_stdout(size_t n, std::chrono::milliseconds) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    auto r = child_.out.read(buf, std::min(sizeof buf, n - out.size()));
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  return out;
}

// Reads until a result other than Data. The timeout is unused, so this returns only when that
// result arrives.
std::string Process::read_all_stderr(std::chrono::milliseconds) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = child_.err.read(buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  return out;
}

// Returns the cached status_ at once, including for a child_ that is not valid. A finished child
// with no exit code is recorded as -1.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_ || !child_.valid()) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto done = child_.try_wait()) {
      status_ = done->exit_code.value_or(-1);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::running() {
  if (status_ || !child_.valid()) return false;
  return !wait(0ms).has_value();
}

// The signal number is ignored; the child is ended through child_.kill() whatever sig was asked
// for.
void Process::kill_now(int) {
  if (child_.valid() && !status_) (void)child_.kill();
}

Client::~Client() { close(); }
Client::Client(Client&& other) noexcept : socket_(std::move(other.socket_)), buffer_(std::move(other.buffer_)) {}
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    socket_ = std::move(other.socket_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// Both time-outs start at 10000. read_line later replaces the first with the milliseconds left
// before its own deadline.
bool Client::connect(unsigned short port) {
  close();
  auto result = platform::TcpSocket::connect("127.0.0.1:" + std::to_string(port));
  if (!std::holds_alternative<platform::TcpSocket>(result)) return false;
  socket_ = std::get<platform::TcpSocket>(std::move(result));
  (void)socket_.set_timeouts(10000, 10000);
  return true;
}

bool Client::send(const std::string& bytes) { return !socket_.send_all({bytes}); }

// Splits lines as on Linux. Before each recv it enforces the deadline by setting the socket's
// first time-out to the milliseconds remaining. Time running out, a failed set_timeouts, or a
// receive that brings no data each give nullopt.
std::optional<std::string> Client::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !socket_.set_timeouts(static_cast<uint32_t>(left), 10000)) return std::nullopt;
    char buf[65536];
    auto r = socket_.recv_some(buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) return std::nullopt;
    buffer_.append(buf, r.bytes);
  }
}

// Also drops any buffered partial line.
void Client::close() {
  socket_.close();
  buffer_.clear();
}

}  // namespace harness
