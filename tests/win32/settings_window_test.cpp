// Tests of the Windows program's settings window under Wine: the window itself (title, size, frame,
// position), one window at a time, the page played by the tests' stand-in WebView2Loader.dll (the
// embedded files through the resource handler, the seven commands and bad messages through the
// message channel, the web view released at close), and a loader or runtime that is missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service_home.h"

// Built with the settings window only (the WebView2 SDK and the stand-in loader).
#ifdef OMBRIX_WEBVIEW2_STANDIN

namespace {

using namespace win32_test;

constexpr wchar_t kSettingsClass[] = L"OmbrixSettingsWindow";

std::vector<HWND> settings_windows(DWORD pid) {
  std::vector<HWND> found;
  HWND at = nullptr;
  while ((at = FindWindowExW(nullptr, at, kSettingsClass, nullptr))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(at, &owner);
    if (owner == pid && IsWindowVisible(at)) found.push_back(at);
  }
  return found;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A copy of the program in a folder of its own (with non-ASCII letters and a space in its name),
// with `loader` beside it as WebView2Loader.dll when given.
fs::path install_copy(const TempHome& home, std::optional<fs::path> loader) {
  const fs::path dir = home.root() / utf8_path("程序 folder");
  fs::create_directories(dir);
  fs::copy_file(utf8_path(OMBRIX_SERVICE_EXE), dir / "ombrix-service.exe", fs::copy_options::overwrite_existing);
  if (loader) fs::copy_file(*loader, dir / "WebView2Loader.dll", fs::copy_options::overwrite_existing);
  return dir / "ombrix-service.exe";
}

// The stand-in's record and the call file it plays.
struct Page {
  explicit Page(const TempHome& home) : log(home.root() / "webview.log"), calls(home.root() / "calls.txt") {}
  EnvChanges env() const {
    return {{"OMBRIX_TEST_WEBVIEW_LOG", path_utf8(log)}, {"OMBRIX_TEST_WEBVIEW_CALLS", path_utf8(calls)}};
  }
  void write_calls(const std::vector<nlohmann::json>& steps) const {
    std::ofstream out(calls, std::ios::binary);
    for (const auto& step : steps) out << step.dump() << "\n";
  }
  std::string text() const { return read_file(log); }
  // The answers recorded, by call id.
  std::map<std::string, nlohmann::json> answers() const {
    std::map<std::string, nlohmann::json> out;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("answer ")) continue;
      auto answer = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (answer.is_object()) out[answer.value("id", "")] = answer;
    }
    return out;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 20s) const {
    return wait_for_text(log, needle, timeout);
  }
  fs::path log, calls;
};

std::string source_file(const char* relative) {
  return read_file(utf8_path(std::string(OMBRIX_SOURCE_DIR) + "/" + relative));
}

HWND wait_for_window(DWORD pid, size_t index = 0) {
  for (int i = 0; i < 200; ++i) {
    auto windows = settings_windows(pid);
    if (windows.size() > index) return windows[index];
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(WindowsSettingsWindow, OpensOncePlaysThePageAndReleasesTheWebViewWhenClosed) {
  TempHome home;
  Page page(home);
  page.write_calls({
      {{"fetch", "index.html"}},
      {{"fetch", "logo.png"}},
      {{"fetch", "missing.txt"}},
      {{"id", "get"}, {"command", "cmd_get_config"}},
      {{"id", "set"}, {"command", "cmd_set_config"}, {"args", {{"defaultBrowser", "chrome"}}}},
      {{"id", "autostart"}, {"command", "cmd_set_autostart"}, {"args", {{"on", false}}}},
      {{"id", "selftest"}, {"command", "cmd_selftest"}},
      {{"id", "browsers"}, {"command", "cmd_list_browsers"}},
      {{"id", "update"}, {"command", "cmd_check_update"}},
      {{"id", "url"}, {"command", "cmd_open_url"}, {"args", {{"url", "http://example.com/"}}}},
      {{"id", "badargs"}, {"command", "cmd_set_autostart"}, {"args", {{"on", "yes"}}}},
      {{"id", "unknown"}, {"command", "cmd_nope"}},
      {{"id", "wrongkey"}, {"command", "cmd_get_config"}, {"key", "0123456789abcdef0123456789abcdef"}},
      {{"id", "elsewhere"}, {"command", "cmd_get_config"}, {"source", "https://example.com/"}},
      {{"raw", "not json"}},
      {{"raw", "[1, 2]"}},
      {{"id", "huge"}, {"command", "cmd_get_config"}, {"pad", 16 << 20}},
      {{"id", "flood"}, {"command", "cmd_list_browsers"}, {"repeat", 500}},
      {{"id", "last"}, {"command", "cmd_get_config"}},
  });
  const fs::path program = install_copy(home, utf8_path(OMBRIX_WEBVIEW2_STANDIN));
  auto service = start_service(home, page.env(), program);
  HWND shell = shell_window();
  ASSERT_NE(shell, nullptr);

  ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
  ASSERT_TRUE(home.wait_for_log("[settings] window opened")) << home.read_log();
  HWND window = wait_for_window(static_cast<DWORD>(service->pid()));
  ASSERT_NE(window, nullptr);

  // The window: its title, a client area of 360 × 460 logical pixels, a frame without resizing,
  // centred on the primary display's work area.
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(platform::win32::from_wide(title), "Zelvo MCP · 设置");
  const UINT dpi = GetDpiForWindow(window);
  RECT client{}, frame{};
  GetClientRect(window, &client);
  GetWindowRect(window, &frame);
  EXPECT_EQ(client.right - client.left, MulDiv(360, static_cast<int>(dpi), 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(460, static_cast<int>(dpi), 96));
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_THICKFRAME, 0);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  EXPECT_LE(std::abs((frame.left + frame.right) - (monitor.rcWork.left + monitor.rcWork.right)), 1);
  EXPECT_LE(std::abs((frame.top + frame.bottom) - (monitor.rcWork.top + monitor.rcWork.bottom)), 1);

  // A second click brings the same window forward.
  ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
  ASSERT_TRUE(page.wait_for("page done")) << page.text();
  ASSERT_TRUE(page.wait_for("\"id\":\"last\"")) << page.text();
  EXPECT_EQ(settings_windows(static_cast<DWORD>(service->pid())).size(), 1u);
  EXPECT_EQ(count(home.read_log(), "[settings] window opened"), 1u) << home.read_log();

  const std::string record = page.text();
  // The web view's own files go under the local data folder, whose name has non-ASCII letters.
  EXPECT_NE(record.find("data " + path_utf8(home.localappdata() / "ombrix" / "webview2")), std::string::npos)
      << record;
  EXPECT_NE(record.find("script has __OMBRIX__"), std::string::npos);
  EXPECT_NE(record.find("focus"), std::string::npos);
  EXPECT_NE(record.find("bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom)),
            std::string::npos)
      << record;
  // The embedded files, decompressed, byte for byte; an unknown one is not found.
  EXPECT_NE(record.find("fetch index.html 200 Content-Type: text/html; charset=utf-8"), std::string::npos) << record;
  EXPECT_NE(record.find("fetch logo.png 200 Content-Type: image/png"), std::string::npos) << record;
  EXPECT_NE(record.find("fetch missing.txt 404"), std::string::npos) << record;
  EXPECT_EQ(read_file(fs::path(page.log) += ".index.html"), source_file("frontend/index.html"));
  EXPECT_EQ(read_file(fs::path(page.log) += ".logo.png"), source_file("frontend/logo.png"));

  auto answers = page.answers();
  auto expect_answer = [&](const std::string& id, bool ok, const nlohmann::json& value) {
    ASSERT_TRUE(answers.count(id)) << id << "\n" << record;
    EXPECT_EQ(answers[id]["ok"], ok) << id;
    EXPECT_EQ(answers[id]["value"], value) << id;
  };
  expect_answer("get", true, {{"autoStart", false}});
  expect_answer("set", true, {{"autoStart", false}, {"defaultBrowser", "chrome"}});
  expect_answer("autostart", true, true);
  expect_answer("selftest", false, "插件不在线：先打开浏览器里的Zelvo插件");
  expect_answer("browsers", true, {{"browsers", nlohmann::json::array()}});
  expect_answer("update", false, "插件不在线：先打开浏览器里的Zelvo插件");
  expect_answer("url", true, nullptr);
  ASSERT_TRUE(answers.count("badargs"));
  EXPECT_EQ(answers["badargs"]["ok"], false);
  EXPECT_TRUE(answers["badargs"]["value"].get<std::string>().starts_with("invalid args `on` for command `cmd_set_autostart`"));
  expect_answer("unknown", false, "Command cmd_nope not found");
  expect_answer("wrongkey", false, "invalid invoke key");
  expect_answer("last", true, {{"autoStart", false}, {"defaultBrowser", "chrome"}});
  // A page elsewhere, messages that are no call and one over 16 MiB get no answer; a flood is
  // answered call by call.
  EXPECT_FALSE(answers.count("elsewhere"));
  EXPECT_FALSE(answers.count("huge"));
  EXPECT_NE(home.read_log().find("dropped (over 16 MiB)"), std::string::npos) << home.read_log();
  size_t flood = 0;
  for (const auto& [id, answer] : answers) flood += id.starts_with("flood-") && answer["ok"] == true;
  EXPECT_EQ(flood, 500u);
  EXPECT_EQ(answers.size(), 11u + 500u) << record;

  // Closing the window releases the web view; the service keeps running, and the next click opens
  // a fresh window that loads the page anew.
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(page.wait_for("released controller")) << page.text();
  ASSERT_TRUE(page.wait_for("released webview")) << page.text();
  ASSERT_TRUE(page.wait_for("released environment")) << page.text();
  EXPECT_NE(page.text().find("closed"), std::string::npos);
  for (int i = 0; i < 100 && IsWindow(window); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(connect_when_up(2s));

  page.write_calls({{{"id", "again"}, {"command", "cmd_get_config"}}});
  ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
  ASSERT_TRUE(page.wait_for("\"id\":\"again\"")) << page.text();
  EXPECT_EQ(count(home.read_log(), "[settings] window opened"), 2u) << home.read_log();
  EXPECT_EQ(settings_windows(static_cast<DWORD>(service->pid())).size(), 1u);
}

// A command still running when its window closes: its answer, once it comes, finds no window and
// goes nowhere; the service carries on and the next window works.
TEST(WindowsSettingsWindow, ACommandStillRunningWhenTheWindowClosesIsAnsweredToNobody) {
  TempHome home;
  Page page(home);
  page.write_calls({{{"id", "update"}, {"command", "cmd_check_update"}}});
  const fs::path program = install_copy(home, utf8_path(OMBRIX_WEBVIEW2_STANDIN));
  auto service = start_service(home, page.env(), program);
  auto extension = connect_when_up();
  ASSERT_TRUE(extension);
  ASSERT_TRUE(extension->send(R"({"v":1,"type":"hello.hello","id":"h","data":{"browser":"edge"}})" + std::string("\n")));
  HWND shell = shell_window();
  ASSERT_NE(shell, nullptr);

  ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
  ASSERT_TRUE(home.wait_for_log("[version] dispatched svc.version.check (manual)")) << home.read_log();
  HWND window = wait_for_window(static_cast<DWORD>(service->pid()));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(page.wait_for("released webview")) << page.text();

  const nlohmann::json report = {{"v", 1},
                                 {"type", "task.report"},
                                 {"id", "r1"},
                                 {"data",
                                  {{"taskId", "t_1_svcversioncheck"},
                                   {"kind", "svc.version.check"},
                                   {"event", "done"},
                                   {"note", "svc.latest=v1.7.0 | url=https://dl.example.com/zelvo.exe"}}}};
  ASSERT_TRUE(extension->send(report.dump() + std::string("\n")));
  ASSERT_TRUE(home.wait_for_log("svc update available: v1.7.0")) << home.read_log();
  // The check looks every 500 ms: by now it has answered.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page.text().find("answer "), std::string::npos) << page.text();

  page.write_calls({{{"id", "again"}, {"command", "cmd_get_config"}}});
  ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
  ASSERT_TRUE(page.wait_for("\"id\":\"again\"")) << page.text();
}

// Each open that fails says why in the log and in a warning toast, and the next click tries again:
// no loader, a file that is no DLL, a 32-bit loader, then the real loader without the runtime.
TEST(WindowsSettingsWindow, AMissingLoaderOrRuntimeIsReportedAndTheNextClickTriesAgain) {
  TempHome home;
  const fs::path program = install_copy(home, std::nullopt);
  const fs::path loader = program.parent_path() / "WebView2Loader.dll";
  auto service = start_service(home, {}, program);
  HWND shell = shell_window();
  ASSERT_NE(shell, nullptr);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "(os error 126)"},
      {"not a DLL", [&] { std::ofstream(loader, std::ios::binary) << "MZ but nothing more"; }, "(os error 193)"},
      {"32-bit",
       [&] { fs::copy_file(utf8_path(OMBRIX_WEBVIEW2_DIR "/x86/WebView2Loader.dll"), loader, fs::copy_options::overwrite_existing); },
       "(os error 193)"},
      {"no runtime",
       [&] { fs::copy_file(utf8_path(OMBRIX_WEBVIEW2_DIR "/x64/WebView2Loader.dll"), loader, fs::copy_options::overwrite_existing); },
       "(0x80070002)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const size_t from = home.read_log().size();
    ASSERT_TRUE(PostMessageW(shell, WM_COMMAND, MAKEWPARAM(kSettingsItem, 0), 0));
    ASSERT_TRUE(home.wait_for_log("[settings] open failed: ", 10s, from)) << home.read_log();
    ASSERT_TRUE(home.wait_for_log("设置窗口打开失败 | ", 10s, from)) << home.read_log();
    const std::string lines = home.read_log().substr(from);
    EXPECT_NE(lines.find(c.expect), std::string::npos) << lines;
  }
  const std::string log = home.read_log();
  EXPECT_NE(log.find("请重新安装 Zelvo MCP"), std::string::npos) << log;
  EXPECT_NE(log.find("未找到 Microsoft Edge WebView2 运行时"), std::string::npos) << log;
  EXPECT_EQ(log.find("[settings] window opened"), std::string::npos);
  EXPECT_TRUE(settings_windows(static_cast<DWORD>(service->pid())).empty());
  EXPECT_TRUE(connect_when_up(2s));
}

}  // namespace

#endif
