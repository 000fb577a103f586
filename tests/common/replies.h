// Reading the service's reply lines in a service test, on every platform: the replies to some
// requests up to a ping's pong, and a reply with its ids and times masked for byte comparison.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service.h"

namespace ipc_test {

using namespace std::chrono_literals;

inline const std::string kPingSentinel = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"sentinel\"}\n";

// Sends `bytes`, then a ping, and returns every line that came back before that ping's pong.
inline std::vector<std::string> replies_before_sentinel(harness::Client& client, const std::string& bytes) {
  std::vector<std::string> out;
  EXPECT_TRUE(client.send(bytes + kPingSentinel));
  for (;;) {
    auto line = client.read_line(10s);
    if (!line) {
      ADD_FAILURE() << "no sentinel pong";
      return out;
    }
    if (line->find("\"replyTo\":\"sentinel\"") != std::string::npos) return out;
    out.push_back(*line);
  }
}

// A reply line with its id and times replaced by fixed marks, so the rest can be compared byte for
// byte: "m_<ms>_<n>" ids become "ID" and the values of "ts", "receivedAt", "uptimeSec",
// "started_ms" and "updated_ms" become "T". (No std::regex: GCC 12 warns inside it under the
// sanitizers.)
inline std::string masked(const std::string& text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text.compare(i, 8, "\"id\":\"m_") == 0) {
      size_t j = i + 8;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '_')) ++j;
      if (j < text.size() && text[j] == '"') {
        out += "\"id\":\"ID\"";
        i = j + 1;
        replaced = true;
      }
    }
    for (const char* key : {"\"ts\":", "\"receivedAt\":", "\"uptimeSec\":", "\"started_ms\": ", "\"updated_ms\": "}) {
      std::string k = key;
      if (replaced || text.compare(i, k.size(), k) != 0) continue;
      size_t j = i + k.size();
      if (j >= text.size() || !is_digit(text[j])) continue;
      while (j < text.size() && is_digit(text[j])) ++j;
      out += k + "T";
      i = j;
      replaced = true;
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace ipc_test
