// Helpers for the tests of the local TCP service, its task board and its toasts: reading reply
// lines, and a private D-Bus session bus with a notification server of the tests' own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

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

// A dbus-daemon of the test's own on a socket in the test's home, with no service activation.
class SessionBus {
 public:
  explicit SessionBus(const harness::TempHome& home) {
    auto conf = home.root() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>\n"
                           "<listen>unix:path="
                        << (home.root() / "bus").string()
                        << "</listen><auth>EXTERNAL</auth>\n"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    harness::Process::Options o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--config-file=" + conf.string(), "--nofork", "--print-address=1"};
    o.env = home.env();
    o.capture_stdout = true;
    o.capture_stderr = true;  // the daemon's complaints about fd limits stay out of the test output
    daemon_ = std::make_unique<harness::Process>(o);
    std::string line;
    while (line.empty() || line.back() != '\n') {
      std::string c = daemon_->read_stdout(1, 10s);
      if (c.empty()) throw std::runtime_error("dbus-daemon gave no address");
      line += c;
    }
    line.pop_back();
    address_ = line;
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<harness::Process> daemon_;
  std::string address_;
};

// The tests' notification server on a bus: "accept" or "refuse" every Notify call. Each call is
// recorded as one JSON line (app_name, summary, body, ...).
class NotificationServer {
 public:
  NotificationServer(const harness::TempHome& home, const SessionBus& bus, const std::string& mode)
      : record_(home.root() / ("notify-" + mode + ".jsonl")) {
    harness::Process::Options o;
    o.program = "/usr/bin/python3";
    o.args = {(harness::source_dir() / "tests/integration/notify_server.py").string(), mode, record_.string()};
    o.env = home.env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    o.capture_stdout = true;
    server_ = std::make_unique<harness::Process>(o);
    if (server_->read_stdout(6, 20s) != "ready\n") throw std::runtime_error("notification server did not start");
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path record_;
  std::unique_ptr<harness::Process> server_;
};

}  // namespace ipc_test
