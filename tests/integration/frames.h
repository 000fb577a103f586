// Native-messaging frames as a browser writes and reads them: a four-byte little-endian length,
// then the payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"

namespace frame_test {

using namespace std::chrono_literals;

// The length prefix alone, for frames that lie about their size.
inline std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}
inline std::string frame(std::string_view payload) {
  return header(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

// One frame from the bridge's standard output; nullopt at its end.
inline std::optional<std::string> read_frame(harness::Process& bridge, std::chrono::milliseconds timeout = 10s) {
  std::string h = bridge.read_stdout(4, timeout);
  if (h.size() < 4) return std::nullopt;
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(h[i])); };
  uint32_t n = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  std::string payload = n ? bridge.read_stdout(n, timeout) : std::string();
  if (payload.size() < n) return std::nullopt;
  return payload;
}

}  // namespace frame_test
