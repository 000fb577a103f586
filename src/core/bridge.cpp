// Bridge mode: the two relay directions, framing, and the connection that may start the service.
#include "core/bridge.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/service_address.h"
#include "base/text.h"
#include "core/fatal.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

constexpr std::string_view kTag = "bridge";

// Fills `buf` with exactly `n` bytes; false when the input ends or fails first.
bool read_exact(const ReadSome& input, char* buf, size_t n) {
  // One read may return fewer bytes than asked, so this loops until `n` bytes have arrived. An End
  // or failed read before that returns false, so a header cut short counts as the input ending.
  size_t got = 0;
  while (got < n) {
    platform::ReadResult r = input(buf + got, n - got);
    if (r.kind != platform::ReadResult::Kind::Data) return false;
    got += r.bytes;
  }
  return true;
}

// One service line as one frame, invalid UTF-8 replaced (valid text is written as it is).
std::optional<std::string> write_line_frame(const WriteAll& output, std::string_view line) {
  if (is_valid_utf8(line)) return write_frame(output, line);
  return write_frame(output, replace_invalid_utf8(line));
}

}  // namespace

StdinPumpEnd pump_stdin_to_socket(const ReadSome& input, const WriteAll& socket) {
  std::string payload;
  for (;;) {
    unsigned char header[4];
    if (!read_exact(input, reinterpret_cast<char*>(header), sizeof header)) return StdinPumpEnd::InputEnded;
    // The header is little-endian. For example, bytes 10 00 00 00 give 16, and bytes 00 00 10 00
    // give 1048576, exactly kMaxFrameBytes, which is still accepted.
    uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    // Nothing resynchronises after a bad header, so a refused length stops this whole direction
    // rather than skipping one frame.
    if (length == 0 || length > kMaxFrameBytes) return StdinPumpEnd::InputEnded;
    // The buffer grows with the bytes that arrive, never ahead of them to the declared length.
    payload.clear();
    while (payload.size() < length) {
      const size_t at = payload.size();
      // Each read asks for at most kBridgeReadBuffer bytes: a 20000-byte payload takes chunks of
      // up to 8192, 8192 and 3616. The resize below trims whatever part a short read left
      // unfilled.
      payload.resize(at + std::min<size_t>(length - at, kBridgeReadBuffer));
      const platform::ReadResult r = input(payload.data() + at, payload.size() - at);
      if (r.kind != platform::ReadResult::Kind::Data) return StdinPumpEnd::InputEnded;
      payload.resize(at + r.bytes);
    }
    // Valid text (the usual case) goes out as it came, without a copy.
    std::optional<std::string> repaired;
    if (!is_valid_utf8(payload)) repaired = replace_invalid_utf8(payload);
    // The payload and its line feed go out in one write call; any error text from that write ends
    // the pump.
    if (socket({repaired ? *repaired : payload, "\n"})) return StdinPumpEnd::SocketWriteFailed;
  }
}

std::optional<std::string> write_frame(const WriteAll& output, std::string_view payload) {
  // An oversized payload writes nothing at all, not even the header, so the output stays aligned
  // on frame boundaries.
  if (payload.size() > kMaxFrameBytes) return std::string("frame too large");
  auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return output({std::string_view(header, sizeof header), payload});
}

void pump_lines_to_frames(const ReadSome& socket, const WriteAll& output) {
  std::vector<char> buf(kBridgeReadBuffer);
  std::string pending;  // bytes of the unfinished line
  for (;;) {
    platform::ReadResult r = socket(buf.data(), buf.size());
    if (r.kind == platform::ReadResult::Kind::End) {
      // A last line without a line feed still goes out as a frame when the socket ends; its write
      // result is ignored because the pump is returning anyway.
      if (!pending.empty()) write_line_frame(output, pending);
      return;
    }
    if (r.kind != platform::ReadResult::Kind::Data) return;  // a failed receive drops the unfinished line

    // Searching starts at the old end of `pending`, so bytes already checked for a line feed are
    // not scanned again.
    size_t scan = pending.size();
    pending.append(buf.data(), r.bytes);
    size_t start = 0;
    // Each complete line, without its '\n', becomes one frame. For example, "ab\ncd" sends "ab"
    // and keeps "cd" for the next read.
    for (size_t nl; (nl = pending.find('\n', scan)) != std::string::npos; scan = start) {
      std::string_view line(pending.data() + start, nl - start);
      if (write_line_frame(output, line)) return;
      start = nl + 1;
    }
    // Consumed lines are erased once per read rather than once per line, which keeps the views
    // above valid while the loop runs.
    pending.erase(0, start);
    // Replacement never shortens a line, so one already over the limit can never become a frame.
    if (pending.size() > kMaxFrameBytes) return;
  }
}

void pump_socket_to_stdout(platform::TcpSocket socket) {
  // However the pump ends, the log line and process exit follow, which also ends the stdin
  // direction running on the main thread.
  run_guarded([&] {
    pump_lines_to_frames(
        [&](char* b, size_t n) { return socket.recv_some(b, n); },
        [](std::initializer_list<std::string_view> parts) { return platform::standard_output().write_all(parts); });
  });
  write_log(kTag, "socket closed → bridge exit");
  platform::exit_process(0);
}

static BridgeConnector real_bridge_connector() {
  BridgeConnector c;
  // The connect error is discarded; callers only see whether a socket exists.
  c.connect = []() -> std::optional<platform::TcpSocket> {
    auto r = platform::TcpSocket::connect(kServiceAddress);
    if (auto* s = std::get_if<platform::TcpSocket>(&r)) return std::move(*s);
    return std::nullopt;
  };
  c.run_flag_exists = [] {
    std::error_code ec;
    // The error_code overload makes a filesystem error read as "no flag" instead of throwing.
    return std::filesystem::exists(get_run_flag_path(), ec);
  };
  c.spawn_service = [] { return platform::spawn_own_copy(); };
  return c;
}

std::optional<platform::TcpSocket> connect_to_service(const BridgeConnector& connector) {
  // With run.flag present, the service is spawned and then up to 10 more connects are tried, 700
  // ms apart (about 7 s). Without the flag there is one 1200 ms wait and one more try.
  if (auto s = connector.connect()) return s;
  if (connector.run_flag_exists()) {
    if (std::optional<bool> spawned = connector.spawn_service())
      write_log(kTag, std::string("spawn main service: ") + (*spawned ? "ok" : "failed"));
    for (int attempt = 0; attempt < kBridgeAttemptsAfterSpawn; ++attempt) {
      sleep_ms(kBridgeAttemptWaitMs);
      if (auto s = connector.connect()) return s;
    }
    return std::nullopt;
  }
  write_log(kTag, "run.flag absent (user quit ZV MCP) → skip spawn, retry connect once");
  sleep_ms(kBridgeNoFlagWaitMs);
  return connector.connect();
}

std::optional<platform::TcpSocket> connect_to_service() { return connect_to_service(real_bridge_connector()); }

void run_bridge() {
  // A browser that has gone away makes writes fail instead of killing us with SIGPIPE.
  platform::ignore_broken_pipe_signal();
  write_log(kTag, "started (spawned by browser)");

  std::optional<platform::TcpSocket> socket = connect_to_service();
  if (!socket) {
    write_log(kTag, "FATAL: main service unreachable after 3 tries");
    return;
  }

  // The reader thread gets its own handle while `socket` stays here for sending. Because the
  // thread is detached and never joined, whichever direction ends first exits the process.
  auto duplicate = socket->duplicate();
  if (auto* error = std::get_if<std::string>(&duplicate)) fatal("clone socket: " + *error);
  try {
    std::thread(pump_socket_to_stdout, std::move(std::get<platform::TcpSocket>(duplicate))).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }

  StdinPumpEnd end = pump_stdin_to_socket(
      [](char* b, size_t n) { return platform::standard_input().read(b, n); },
      [&](std::initializer_list<std::string_view> parts) { return socket->send_all(parts); });
  write_log(kTag, end == StdinPumpEnd::InputEnded ? "stdin EOF (browser closed) → bridge exit"
                                                  : "socket write failed → bridge exit");
  // Both ways this direction can end exit with code 0.
  platform::exit_process(0);
}
