// What only the tests of the Windows program share, beside the service tests' vocabulary
// (tests/common/service.h, the same on Linux): the manifest's place in a home, the current user's
// registry values, and running a program for its output.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/win32/wide.h"
#include "service.h"

namespace win32_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace harness;

// The tray menu without a pending update is status (disabled), 设置 (in a build with the settings
// window), then 退出; a click sends the item's index plus one.
inline constexpr WORD kSettingsItem = 2;
#ifdef OMBRIX_WEBVIEW2_STANDIN
inline constexpr WORD kQuitItem = 3;
#else
inline constexpr WORD kQuitItem = 2;
#endif

// The shell's message-only window, once the service has made it; nullptr after 10 s.
inline HWND shell_window() {
  for (int i = 0; i < 200; ++i) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"OmbrixServiceShell", nullptr)) return window;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// The native-messaging manifest the service writes for the browsers, in the home's LOCALAPPDATA.
inline fs::path manifest_of(const TempHome& home) {
  return home.localappdata() / "ombrix" / "native-host" / "com.ombrix.service.json";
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
