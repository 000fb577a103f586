// Tests of the Windows program itself under Wine: its data folder, a second instance, the tray's
// quit, bridge mode, the task board's file, the core agent through the node.exe lookup and starts
// with folders or a port it cannot use.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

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
  // The menu is status (disabled), then 退出: this build has no settings item.
  // Clicking an item sends its command to the window: the disabled status line does nothing.
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0));
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0));
  const auto done = service.wait();
  EXPECT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.exit_code, 0);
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
