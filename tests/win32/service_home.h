// What the tests of the Windows program share: a private home per test (in a folder whose name has
// non-ASCII letters and a space) handed to the program through the environment block it is created
// with, starting the program, its log, the current user's registry values and the port.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace win32_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kListening[] = "[ipc] listening on 127.0.0.1:17374";
inline constexpr char kServiceAddress[] = "127.0.0.1:17374";

class PrivateHome {
 public:
  PrivateHome() {
    static int counter = 0;
    root_ = platform::temp_dir() /
            utf8_path("ombrix home \xC3\xA9\xE8\xAE\xBE " + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(counter++));
    for (const char* sub : {"Roaming", "Local", "Temp"}) fs::create_directories(root_ / sub);
  }
  ~PrivateHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data_dir() const { return root_ / "Roaming" / "ombrix" / "service"; }
  fs::path manifest() const { return root_ / "Local" / "ombrix" / "native-host" / "com.ombrix.service.json"; }
  // The environment the program gets: `extra` added, an entry of the same name replaced.
  std::vector<std::pair<std::string, std::string>> env(
      const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    const std::string root = path_utf8(root_);
    std::vector<std::pair<std::string, std::string>> out = {
        {"APPDATA", root + "\\Roaming"}, {"LOCALAPPDATA", root + "\\Local"}, {"TEMP", root + "\\Temp"},
        {"TMP", root + "\\Temp"},        {"USERPROFILE", root},              {"OMBRIX_AGENT_CORE", "0"}};
    for (const auto& [name, value] : extra) {
      bool replaced = false;
      for (auto& entry : out)
        if (entry.first == name) entry.second = value, replaced = true;
      if (!replaced) out.emplace_back(name, value);
    }
    return out;
  }
  std::string log() const { return read(data_dir() / "service.log"); }
  static std::string read(const fs::path& file) { return platform::read_file(file).value_or(""); }
  // Waits for `needle` in the log, from byte `from` on.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 30s, size_t from = 0) const {
    return wait_for(data_dir() / "service.log", needle, timeout, from);
  }
  static bool wait_for(const fs::path& file, const std::string& needle, std::chrono::milliseconds timeout = 30s,
                       size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = read(file);
      if (text.size() > from && text.find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path root_;
};

// The program (ours, or `program` when given) started in tray mode: standard streams on the null
// device, not detached, the home's environment with `extra_env`.
inline platform::ChildProcess start_service(const PrivateHome& home,
                                              std::vector<std::pair<std::string, std::string>> extra_env = {},
                                              std::optional<fs::path> program = std::nullopt) {
  platform::SpawnOptions options;
  options.program = program.value_or(utf8_path(OMBRIX_SERVICE_EXE));
  options.env_set = home.env(extra_env);
  options.in = options.out = options.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(options);
  EXPECT_TRUE(child) << error;
  return std::move(child).value_or(platform::ChildProcess{});
}

// Ends a service the test started, and waits for it, so its files are closed before the home goes.
inline void stop(platform::ChildProcess& process) {
  if (!process.valid()) return;
  (void)process.kill();
  (void)process.wait();
  process = platform::ChildProcess{};
}

// A service process that is stopped when the test leaves, whatever way it leaves.
class RunningService {
 public:
  explicit RunningService(platform::ChildProcess process) : process_(std::move(process)) {}
  ~RunningService() { stop(process_); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  int pid() const { return process_.id(); }
  void stop_now() { stop(process_); }

 private:
  platform::ChildProcess process_;
};

// A connection to the service on its port, once it takes one.
inline std::optional<platform::TcpSocket> connect_to_service(std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto result = platform::TcpSocket::connect(kServiceAddress);
    if (std::holds_alternative<platform::TcpSocket>(result)) {
      platform::TcpSocket socket = std::get<platform::TcpSocket>(std::move(result));
      (void)socket.set_timeouts(10000, 10000);
      return socket;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// One line from `socket` (without its line feed); nullopt when the connection ends or times out first.
inline std::optional<std::string> read_line(platform::TcpSocket& socket, std::string& pending) {
  for (;;) {
    if (auto at = pending.find('\n'); at != std::string::npos) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      return line;
    }
    char buf[4096];
    auto r = socket.recv_some(buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) return std::nullopt;
    pending.append(buf, r.bytes);
  }
}

// A REG_SZ value under HKEY_CURRENT_USER ("" names the default value); nullopt when it is missing.
inline std::optional<std::string> registry_text(const std::string& key, const std::string& name) {
  const std::wstring wide_key = platform::win32::to_wide(key), wide_name = platform::win32::to_wide(name);
  wchar_t data[4096];
  DWORD bytes = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), name.empty() ? nullptr : wide_name.c_str(), RRF_RT_REG_SZ,
                   nullptr, data, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return platform::win32::from_wide(std::wstring_view(data, bytes / sizeof(wchar_t) - 1));
}

inline void delete_registry_tree(const std::string& key) {
  (void)RegDeleteTreeW(HKEY_CURRENT_USER, platform::win32::to_wide(key).c_str());
  (void)RegDeleteKeyW(HKEY_CURRENT_USER, platform::win32::to_wide(key).c_str());
}

// Runs a program with its standard output on a pipe: the exit code and what it wrote.
inline std::pair<int, std::string> run_capturing(const fs::path& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.in = options.err = platform::StdStream::Null;
  options.out = platform::StdStream::Pipe;
  auto [child, error] = platform::spawn(options);
  if (!child) return {-1, error};
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = child->out.read(buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  child->out.close();
  const auto done = child->wait();
  return {done.exit_code.value_or(-1), out};
}

// Wine's own reg.exe, as a user would run it.
inline fs::path reg_exe() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n)) / L"reg.exe";
}

}  // namespace win32_test
