// Tests of the Windows program itself under Wine: its data folder, a second instance, the tray's
// quit and its icon after a taskbar restart, bridge mode, the task board's file, the core agent through the node.exe lookup and starts
// with folders or a port it cannot use.
#include <windows.h>
#include <shellapi.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "service_home.h"

namespace {

using namespace win32_test;

// The shell's message-only window, once the service has made it.
HWND shell_window() {
  for (int i = 0; i < 200; ++i) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"OmbrixServiceShell", nullptr)) return window;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(WindowsService, KeepsItsFilesInTheDataFolderAndASecondInstanceEndsWithZero) {
  PrivateHome home;
  RunningService first(start_service(home));
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "run.flag"));
  EXPECT_NE(home.log().find("[tray] tray built"), std::string::npos);

  // The second copy finds the port held and leaves.
  PrivateHome other;
  auto second = start_service(other);
  ASSERT_GT(second.id(), 0);
  const auto done = second.wait();
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(other.wait_for_log("another instance running, exit", 5s)) << other.log();
  EXPECT_NE(other.log().find("(os error 10048)"), std::string::npos) << other.log();
}

TEST(WindowsService, TheTrayMenusQuitEndsTheProcessWithZero) {
  PrivateHome home;
  auto service = start_service(home);
  ASSERT_GT(service.id(), 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
  HWND window = shell_window();
  ASSERT_NE(window, nullptr);
  // The menu is status (disabled), 设置 (in a build with the settings window), then 退出.
  // Clicking an item sends its command to the window: the disabled status line does nothing.
#ifdef OMBRIX_WEBVIEW2_STANDIN
  constexpr WORD kQuitItem = 3;
#else
  constexpr WORD kQuitItem = 2;
#endif
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0));
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(kQuitItem, 0), 0));
  const auto done = service.wait();
  EXPECT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.exit_code, 0);
}

// A taskbar of our own, as one that has just restarted and knows no icon: a window of the taskbar's
// class in front of Wine's, so Shell_NotifyIconW hands it the icons (a WM_COPYDATA whose dwData is
// the NIM_ code). It keeps each and answers that it took it.
class StandInTaskbar {
 public:
  struct Notice {
    ULONG_PTR code;
    std::string data;  // Wine's form: the icon's window first, its hover text, its bitmaps last
  };

  StandInTaskbar() {
    std::promise<HWND> made;
    thread_ = std::thread([this, &made] {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = &StandInTaskbar::window_proc;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = L"Shell_TrayWnd";
      RegisterClassExW(&window_class);
      HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, window_class.hInstance, nullptr);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      made.set_value(window);
      MSG message;
      while (window && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    window_ = made.get_future().get();
  }
  ~StandInTaskbar() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  StandInTaskbar(const StandInTaskbar&) = delete;
  StandInTaskbar& operator=(const StandInTaskbar&) = delete;

  bool made() const { return window_ != nullptr; }
  // Waits until `count` notices have come; all of them then.
  std::vector<Notice> wait_for(size_t count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return notices_.size() >= count; });
    return notices_;
  }
  // The taskbar restarts: it forgets every icon.
  void forget() {
    std::lock_guard lock(mutex_);
    notices_.clear();
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<StandInTaskbar*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      std::lock_guard lock(self->mutex_);
      self->notices_.push_back({copy->dwData, std::string(static_cast<const char*>(copy->lpData), copy->cbData)});
      self->changed_.notify_all();
      return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
};

bool holds_text(const std::string& data, std::wstring_view text) {
  return data.find(std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t))) !=
         std::string::npos;
}

// The colour bitmap of the icon a notice carries: its last bytes, 32 bits a pixel.
std::string icon_pixels(const StandInTaskbar::Notice& notice) {
  const size_t size = size_t{4} * GetSystemMetrics(SM_CXICON) * GetSystemMetrics(SM_CYICON);
  return notice.data.size() > size ? notice.data.substr(notice.data.size() - size) : std::string();
}

// The taskbar restarts (explorer.exe ended and started again) while the extension is online: the
// icon comes back as the service shows it then, in colour, with its hover text and its events.
TEST(WindowsService, TheTrayIconIsAddedAgainWhenTheTaskbarRestarts) {
  StandInTaskbar taskbar;
  ASSERT_TRUE(taskbar.made());
  PrivateHome home;
  RunningService service(start_service(home));
  ASSERT_TRUE(home.wait_for_log("[tray] tray built")) << home.log();
  HWND window = shell_window();
  ASSERT_NE(window, nullptr);
  auto notices = taskbar.wait_for(2);
  ASSERT_GE(notices.size(), 2u);
  ASSERT_EQ(notices[0].code, static_cast<ULONG_PTR>(NIM_ADD));
  const std::string grey = icon_pixels(notices[0]);
  ASSERT_FALSE(grey.empty());

  // A browser says hello: the icon turns colour.
  auto client = connect_to_service();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->send_all({R"({"v":1,"type":"hello.hello","id":"h","data":{"browser":"edge"}})", "\n"}));
  std::string colour;
  for (size_t seen = 2; colour.empty();) {
    notices = taskbar.wait_for(seen + 1);
    ASSERT_GT(notices.size(), seen) << "no icon swap";
    for (; seen < notices.size(); ++seen)
      if (notices[seen].code == NIM_MODIFY && !icon_pixels(notices[seen]).empty()) colour = icon_pixels(notices[seen]);
  }
  ASSERT_NE(colour, grey);

  taskbar.forget();
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbar_created, 0u);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(HWND_BROADCAST, taskbar_created, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
  notices = taskbar.wait_for(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, static_cast<ULONG_PTR>(NIM_ADD));
  EXPECT_EQ(notices[1].code, static_cast<ULONG_PTR>(NIM_SETVERSION));
  // The same window gets the icon's clicks, its image is the colour one, its hover text the same.
  ASSERT_GE(notices[0].data.size(), sizeof(LONG));
  LONG icon_window = 0;
  std::memcpy(&icon_window, notices[0].data.data(), sizeof icon_window);
  EXPECT_EQ(icon_window, static_cast<LONG>(reinterpret_cast<LONG_PTR>(window)));
  EXPECT_TRUE(holds_text(notices[0].data, L"Zelvo MCP"));
  EXPECT_EQ(icon_pixels(notices[0]), colour);
}

// Every end of the service takes its icon off the taskbar: a second instance leaving on the taken
// port, and 退出.
TEST(WindowsService, TheTrayIconLeavesTheTaskbarAtEveryExit) {
  StandInTaskbar taskbar;
  ASSERT_TRUE(taskbar.made());
  PrivateHome home;
  auto first = start_service(home);
  ASSERT_GT(first.id(), 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
  PrivateHome other;
  auto second = start_service(other);
  ASSERT_GT(second.id(), 0);
  EXPECT_EQ(second.wait().exit_code, 0);
  HWND window = shell_window();  // the first one's, now that the second has gone
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0));  // 退出
  EXPECT_EQ(first.wait().exit_code, 0);

  // The notices of each icon by the window that owns it.
  std::map<LONG, std::vector<ULONG_PTR>> codes;
  for (const auto& notice : taskbar.wait_for(0)) {
    LONG owner = 0;
    ASSERT_GE(notice.data.size(), sizeof owner);
    std::memcpy(&owner, notice.data.data(), sizeof owner);
    codes[owner].push_back(notice.code);
  }
  ASSERT_EQ(codes.size(), 2u);
  for (const auto& [owner, seen] : codes) {
    EXPECT_EQ(seen.front(), static_cast<ULONG_PTR>(NIM_ADD)) << owner;
    EXPECT_EQ(seen.back(), static_cast<ULONG_PTR>(NIM_DELETE)) << owner;
  }
  EXPECT_EQ(codes[static_cast<LONG>(reinterpret_cast<LONG_PTR>(window))].back(), static_cast<ULONG_PTR>(NIM_DELETE));
}

std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return std::string(header, 4) + payload;
}

std::string ping(size_t id_length) {
  return nlohmann::json{{"v", 1}, {"type", "hello.ping"}, {"id", std::string(id_length, 'i')}}.dump();
}

// Reads exactly `n` bytes from the pipe, or fewer when it ends first.
std::string read_exactly(platform::StreamHandle& stream, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto r = stream.read(buf, std::min(sizeof buf, n - out.size()));
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  return out;
}

// The browser's frames reach the service and its answers come back as frames, byte for byte.
TEST(WindowsService, BridgeModeRelaysFramesInBinary) {
  PrivateHome home;
  RunningService service(start_service(home));
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();

  // The answer to a ping grows with its id: its length for a given id, learnt on the port.
  auto client = connect_to_service();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->send_all({ping(1), "\n"}));
  std::string pending;
  auto pong = read_line(*client, pending);
  ASSERT_TRUE(pong);
  const size_t pong_base = pong->size() - 1;

  platform::SpawnOptions options;
  options.program = utf8_path(OMBRIX_SERVICE_EXE);
  options.env_set = home.env();
  options.in = options.out = platform::StdStream::Pipe;
  options.err = platform::StdStream::Null;
  auto [bridge, error] = platform::spawn(options);
  ASSERT_TRUE(bridge) << error;

  // Frames whose length headers hold a carriage return, a line feed or the end-of-file byte of text
  // mode: requests of 0x0A0D and 0x0A1A bytes, an answer of 0x1A0A bytes.
  const size_t ping_base = ping(0).size();
  const std::vector<size_t> ids = {0x0A0D - ping_base, 0x1A0A - pong_base, 0x0A1A - ping_base};
  for (const size_t id : ids) {
    ASSERT_FALSE(bridge->in.write_all({frame(ping(id))}));
    const std::string header = read_exactly(bridge->out, 4);
    ASSERT_EQ(header.size(), 4u);
    const uint32_t length = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                            static_cast<uint8_t>(header[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
    ASSERT_EQ(length, pong_base + id);
    const auto reply = nlohmann::json::parse(read_exactly(bridge->out, length));
    EXPECT_EQ(reply["type"], "hello.pong");
    EXPECT_NE(reply.dump().find(std::string(id, 'i')), std::string::npos);  // the ping's own id
  }
  // The browser closes its end: the bridge ends with 0.
  bridge->in.close();
  EXPECT_EQ(read_exactly(bridge->out, 1), "");
  bridge->out.close();
  EXPECT_EQ(bridge->wait().exit_code, 0);
  EXPECT_TRUE(home.wait_for_log("[bridge] stdin EOF (browser closed) → bridge exit", 5s)) << home.log();
}

TEST(WindowsService, EndedTasksAreSavedToQueueJsonAndRestoredAtTheNextStart) {
  PrivateHome home;
  {
    RunningService service(start_service(home));
    ASSERT_TRUE(home.wait_for_log(kListening)) << home.log();
    auto client = connect_to_service();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->send_all(
        {R"({"v":1,"type":"task.report","id":"r","data":{"taskId":"b","event":"start","kind":"search_notes"}})", "\n",
         R"({"v":1,"type":"task.report","id":"r","data":{"taskId":"b","event":"done","kind":"search_notes","note":"说 3 条"}})",
         "\n"}));
    std::string pending;
    for (int i = 0; i < 2; ++i) {
      auto ack = read_line(*client, pending);
      ASSERT_TRUE(ack);
      EXPECT_NE(ack->find("\"type\":\"task.ack\""), std::string::npos) << *ack;
    }
    const auto saved = nlohmann::json::parse(PrivateHome::read(home.data_dir() / "queue.json"));
    EXPECT_EQ(saved["total_done"], 1);
    ASSERT_EQ(saved["recent"].size(), 1u);
    EXPECT_EQ(saved["recent"][0]["note"], "说 3 条");
  }
  RunningService service(start_service(home));
  EXPECT_TRUE(home.wait_for_log("[task] board restored: done=1 failed=0 recent=1")) << home.log();
}

// A stand-in node.exe beside a copy of the program: the core agent is started through it, on the
// agent script, and what it wrote shows it ran.
TEST(WindowsService, TheCoreAgentStartsThroughNodeExeBesideTheProgram) {
  PrivateHome home;
  const fs::path bin = home.root() / utf8_path("程序 bin");
  fs::create_directories(bin);
  fs::copy_file(utf8_path(OMBRIX_SERVICE_EXE), bin / "ombrix-service.exe");
  fs::copy_file(utf8_path(OMBRIX_NODE_STANDIN_EXE), bin / "node.exe");
  const fs::path script = home.root() / utf8_path("agent é.mjs");
  std::ofstream(script) << "// the agent\n";
  const fs::path seen = home.root() / "node-ran.txt";

  RunningService service(start_service(
      home, {{"OMBRIX_AGENT_CORE", "1"}, {"OMBRIX_AGENT_SCRIPT", path_utf8(script)}, {"NODE_STANDIN_OUT", path_utf8(seen)}},
      bin / "ombrix-service.exe"));
  ASSERT_TRUE(PrivateHome::wait_for(seen, "agent \xC3\xA9.mjs")) << home.log();
  EXPECT_TRUE(home.wait_for_log("[mcp] core agent exited (")) << home.log();
  EXPECT_NE(home.log().find("[mcp] core agent spawning: " + path_utf8(script)), std::string::npos) << home.log();
}

// A data folder that cannot be made (its parent is a file): the log goes to the temp folder and the
// service serves its port all the same.
TEST(WindowsService, AnUnwritableDataFolderStillServes) {
  PrivateHome home;
  std::ofstream(home.root() / "plain-file") << "x";
  RunningService service(start_service(home, {{"APPDATA", path_utf8(home.root() / "plain-file" / "below")}}));
  const fs::path fallback = home.root() / "Temp" / "ombrix-service.log";
  ASSERT_TRUE(PrivateHome::wait_for(fallback, kListening)) << PrivateHome::read(fallback);
  auto client = connect_to_service();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->send_all({ping(2), "\n"}));
  std::string pending;
  auto pong = read_line(*client, pending);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("hello.pong"), std::string::npos);
}

// Another program holds the port: the service logs the Windows code and ends with 0.
TEST(WindowsService, APortTakenByAnotherProgramEndsWithZero) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(holder, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(17374);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << WSAGetLastError();
  ASSERT_EQ(listen(holder, 4), 0);

  PrivateHome home;
  auto service = start_service(home);
  ASSERT_GT(service.id(), 0);
  EXPECT_EQ(service.wait().exit_code, 0);
  EXPECT_NE(home.log().find("bind failed ("), std::string::npos) << home.log();
  EXPECT_NE(home.log().find("(os error 10048)) → another instance running, exit"), std::string::npos) << home.log();
  closesocket(holder);
  WSACleanup();
}

}  // namespace
