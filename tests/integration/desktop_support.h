// A desktop of the test's own for the tray: an X display (Xvfb on a display number it picks
// itself) and a tray host on the test's private session bus that shows StatusNotifierItems and
// clicks their menu items the way a panel does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "ipc_support.h"

namespace desktop_test {

using namespace std::chrono_literals;

// Xvfb on a free display: it writes the number it took to our pipe (-displayfd).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const harness::TempHome& home) {
    harness::Process::Options o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    o.env = home.env();
    o.capture_stdout = true;
    o.capture_stderr = true;  // its start-up chatter stays out of the test output
    xvfb_ = std::make_unique<harness::Process>(o);
    std::string number;
    while (number.empty() || number.back() != '\n') {
      std::string c = xvfb_->read_stdout(1, 20s);
      if (c.empty()) throw std::runtime_error("Xvfb gave no display number");
      number += c;
    }
    number.pop_back();
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<harness::Process> xvfb_;
  std::string display_;
};

// tests/integration/tray_host.py on the bus: owns org.kde.StatusNotifierWatcher with a host.
class TrayHost {
 public:
  TrayHost(const harness::TempHome& home, const ipc_test::SessionBus& bus) {
    harness::Process::Options o;
    o.program = "/usr/bin/python3";
    o.args = {(harness::source_dir() / "tests/integration/tray_host.py").string()};
    o.env = home.env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    o.in = harness::Stdin::Pipe;
    o.capture_stdout = true;
    host_ = std::make_unique<harness::Process>(o);
    if (read_line(20s) != "ready") throw std::runtime_error("tray host did not start");
  }
  // True once a tray icon has registered with the host.
  bool wait_for_item() { return read_line(20s) == "item"; }
  // Clicks the menu item with this text; true when the host found it.
  bool click(const std::string& text) {
    host_->write_stdin("click " + text + "\n");
    return read_line(10s) == "clicked";
  }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    for (;;) {
      std::string c = host_->read_stdout(1, timeout);
      if (c.empty() || c == "\n") return line;
      line += c;
    }
  }
  std::unique_ptr<harness::Process> host_;
};

}  // namespace desktop_test
