// Tests of the Windows program itself under Wine: its data folder, a second instance, the tray's
// quit and its icon after a taskbar restart, bridge mode, the core agent through the node.exe lookup
// and starts with folders or a port it cannot use. (The scenarios both platforms share are in
// tests/service/.)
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

// How long a program that is to end on its own is given.
constexpr auto kEndWait = 60s;

// The program started in `home` with `extra_env`, as start_service does, for a start that is not to
// end in a listening service.
Process::Options program_in(const TempHome& home, const EnvChanges& extra_env = {}) {
  Process::Options options;
  options.env = home.env(extra_env);
  return options;
}

TEST(WindowsService, KeepsItsFilesInTheDataFolderAndASecondInstanceEndsWithZero) {
  TempHome home;
  auto first = start_service(home);
  ASSERT_GT(first->pid(), 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "run.flag"));
  EXPECT_NE(home.read_log().find("[tray] tray built"), std::string::npos);

  // The second copy finds the port held and leaves.
  TempHome other;
  Process second(program_in(other));
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.wait(kEndWait), 0);
  EXPECT_TRUE(other.wait_for_log("another instance running, exit", 5s)) << other.read_log();
  EXPECT_NE(other.read_log().find("(os error 10048)"), std::string::npos) << other.read_log();
}

TEST(WindowsService, TheTrayMenusQuitEndsTheProcessWithZero) {
  TempHome home;
  auto service = start_service(home);
  ASSERT_GT(service->pid(), 0);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();
  HWND window = shell_window();
  ASSERT_NE(window, nullptr);
  // Clicking an item sends its command to the window: the disabled status line does nothing.
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0));
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(kQuitItem, 0), 0));
  EXPECT_EQ(service->wait(kEndWait), 0);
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
  TempHome home;
  auto service = start_service(home);
  ASSERT_TRUE(home.wait_for_log("[tray] tray built")) << home.read_log();
  HWND window = shell_window();
  ASSERT_NE(window, nullptr);
  auto notices = taskbar.wait_for(2);
  ASSERT_GE(notices.size(), 2u);
  ASSERT_EQ(notices[0].code, static_cast<ULONG_PTR>(NIM_ADD));
  const std::string grey = icon_pixels(notices[0]);
  ASSERT_FALSE(grey.empty());

  // A browser says hello: the icon turns colour.
  auto client = connect_when_up();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"v":1,"type":"hello.hello","id":"h","data":{"browser":"edge"}})" "\n"));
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
  TempHome home;
  auto first = start_service(home);
  TempHome other;
  Process second(program_in(other));
  EXPECT_EQ(second.wait(kEndWait), 0);
  HWND window = shell_window();  // the first one's, now that the second has gone
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(kQuitItem, 0), 0));
  EXPECT_EQ(first->wait(kEndWait), 0);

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

// The browser's frames reach the service and its answers come back as frames, byte for byte.
TEST(WindowsService, BridgeModeRelaysFramesInBinary) {
  TempHome home;
  auto service = start_service(home);
  ASSERT_TRUE(home.wait_for_log(kListening)) << home.read_log();

  // The answer to a ping grows with its id: its length for a given id, learnt on the port.
  auto client = connect_when_up();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(ping(1) + "\n"));
  auto pong = client->read_line(10s);
  ASSERT_TRUE(pong);
  const size_t pong_base = pong->size() - 1;

  Process::Options options = program_in(home);
  options.in = Stdin::Pipe;
  options.capture_stdout = true;
  Process bridge(options);

  // Frames whose length headers hold a carriage return, a line feed or the end-of-file byte of text
  // mode: requests of 0x0A0D and 0x0A1A bytes, an answer of 0x1A0A bytes.
  const size_t ping_base = ping(0).size();
  const std::vector<size_t> ids = {0x0A0D - ping_base, 0x1A0A - pong_base, 0x0A1A - ping_base};
  for (const size_t id : ids) {
    ASSERT_TRUE(bridge.write_stdin(frame(ping(id))));
    const std::string header = bridge.read_stdout(4);
    ASSERT_EQ(header.size(), 4u);
    const uint32_t length = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                            static_cast<uint8_t>(header[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
    ASSERT_EQ(length, pong_base + id);
    const auto reply = nlohmann::json::parse(bridge.read_stdout(length));
    EXPECT_EQ(reply["type"], "hello.pong");
    EXPECT_NE(reply.dump().find(std::string(id, 'i')), std::string::npos);  // the ping's own id
  }
  // The browser closes its end: the bridge ends with 0.
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_stdout(1), "");
  EXPECT_EQ(bridge.wait(kEndWait), 0);
  EXPECT_TRUE(home.wait_for_log("[bridge] stdin EOF (browser closed) → bridge exit", 5s)) << home.read_log();
}

// A stand-in node.exe beside a copy of the program: the core agent is started through it, on the
// agent script, and what it wrote shows it ran.
TEST(WindowsService, TheCoreAgentStartsThroughNodeExeBesideTheProgram) {
  TempHome home;
  const fs::path bin = home.root() / utf8_path("程序 bin");
  fs::create_directories(bin);
  fs::copy_file(utf8_path(OMBRIX_SERVICE_EXE), bin / "ombrix-service.exe");
  fs::copy_file(utf8_path(OMBRIX_NODE_STANDIN_EXE), bin / "node.exe");
  const fs::path script = home.root() / utf8_path("agent é.mjs");
  std::ofstream(script) << "// the agent\n";
  const fs::path seen = home.root() / "node-ran.txt";

  auto service = start_service(
      home, {{"OMBRIX_AGENT_CORE", "1"}, {"OMBRIX_AGENT_SCRIPT", path_utf8(script)}, {"NODE_STANDIN_OUT", path_utf8(seen)}},
      bin / "ombrix-service.exe");
  ASSERT_TRUE(wait_for_text(seen, "agent \xC3\xA9.mjs", kLogWait)) << home.read_log();
  EXPECT_TRUE(home.wait_for_log("[mcp] core agent exited (")) << home.read_log();
  EXPECT_NE(home.read_log().find("[mcp] core agent spawning: " + path_utf8(script)), std::string::npos)
      << home.read_log();
}

// A data folder that cannot be made (its parent is a file): the log goes to the temp folder and the
// service serves its port all the same.
TEST(WindowsService, AnUnwritableDataFolderStillServes) {
  TempHome home;
  std::ofstream(home.root() / "plain-file") << "x";
  Process service(program_in(home, {{"APPDATA", path_utf8(home.root() / "plain-file" / "below")}}));
  const fs::path fallback = home.tmp() / "ombrix-service.log";
  ASSERT_TRUE(wait_for_text(fallback, kListening, kLogWait)) << read_file(fallback);
  auto client = connect_when_up();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(ping(2) + "\n"));
  auto pong = client->read_line(10s);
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

  TempHome home;
  Process service(program_in(home));
  ASSERT_GT(service.pid(), 0);
  EXPECT_EQ(service.wait(kEndWait), 0);
  EXPECT_NE(home.read_log().find("bind failed ("), std::string::npos) << home.read_log();
  EXPECT_NE(home.read_log().find("(os error 10048)) → another instance running, exit"), std::string::npos)
      << home.read_log();
  closesocket(holder);
  WSACleanup();
}

}  // namespace
