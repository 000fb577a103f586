// Bridge mode: native-messaging frames on stdin/stdout relayed to the service's TCP port.
//
// A frame is a 4-byte little-endian length and that many bytes of UTF-8 JSON. Each browser frame
// goes to the service as one line; each service line comes back as one frame.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"

inline constexpr size_t kMaxFrameBytes = 1048576;    // in either direction
inline constexpr size_t kBridgeReadBuffer = 8192;    // socket reads of the reader thread
inline constexpr int kBridgeAttemptsAfterSpawn = 10;
inline constexpr uint64_t kBridgeAttemptWaitMs = 700;
inline constexpr uint64_t kBridgeNoFlagWaitMs = 1200;

// Returns only when no connection to the service could be made.
void run_bridge();

// One read of at most `cap` bytes, and one write of every part in order (the error text on
// failure). The bridge's two directions are built on these so they run over any stream.
using ReadSome = std::function<platform::ReadResult(char* buf, size_t cap)>;
using WriteAll = std::function<std::optional<std::string>(std::initializer_list<std::string_view> parts)>;

// How the browser-to-service direction ended.
enum class StdinPumpEnd { InputEnded, SocketWriteFailed };

// Reads frames from `input` until it ends or a frame is refused (length 0 or over 1 MiB, cut
// short), sending each payload, invalid UTF-8 replaced, followed by one line feed.
StdinPumpEnd pump_stdin_to_socket(const ReadSome& input, const WriteAll& socket);

// Reads service lines from `socket` and writes each as one frame to `output`; returns when the
// socket ends or fails, a line is too large for a frame, or a write fails.
void pump_lines_to_frames(const ReadSome& socket, const WriteAll& output);

// Writes `payload` as one frame (header and payload in one write), or nothing when it is over
// 1 MiB ("frame too large").
std::optional<std::string> write_frame(const WriteAll& output, std::string_view payload);

// Body of the reader thread: the service-to-browser direction over its own socket handle; logs
// the end and ends the process with code 0.
[[noreturn]] void pump_socket_to_stdout(platform::TcpSocket socket);

// What connect_to_service needs from the outside world; the defaults are the real ones.
struct BridgeConnector {
  std::function<std::optional<platform::TcpSocket>()> connect;
  std::function<bool()> run_flag_exists;
  // Starts the service: nullopt when our own executable is unknown (nothing started), else
  // whether the process was created.
  std::function<std::optional<bool>()> spawn_service;
};

// The TCP connection to the service, starting the service first when run.flag allows it.
std::optional<platform::TcpSocket> connect_to_service(const BridgeConnector& connector);
std::optional<platform::TcpSocket> connect_to_service();
