// Helpers for the Linux tests of the local TCP service, its task board and its toasts: reading
// reply lines (replies.h) and a private D-Bus session bus with a notification server of the tests'
// own.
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
#include "replies.h"

namespace ipc_test {

using namespace std::chrono_literals;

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
