// A desktop of the test's own for the tray: an X server on a display it picks itself, and the
// tests' tray host (tray_host.py) on a private session bus, which shows StatusNotifierItems and
// reads and clicks their menus the way a panel does.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "ipc_support.h"

namespace desktop_test {

using namespace std::chrono_literals;

// An X server of the test's own on a display it picks itself.
class XServer {
 public:
  explicit XServer(const harness::TempHome& home) {
    harness::Process::Options o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    o.env = home.env();
    o.capture_stdout = true;
    o.capture_stderr = true;
    server_ = std::make_unique<harness::Process>(o);
    std::string number;
    for (std::string c; (c = server_->read_stdout(1, 20s)) != "\n";) {
      if (c.empty()) throw std::runtime_error("Xvfb gave no display");
      number += c;
    }
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<harness::Process> server_;
  std::string display_;
};

// The environment entries that put a service on this X display and session bus (for TempHome::env).
inline std::map<std::string, std::optional<std::string>> desktop_env(const XServer& x, const ipc_test::SessionBus& bus) {
  return {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
}

// The tests' tray host (tray_host.py): a StatusNotifierWatcher, and the menu as a panel sees it.
class TrayHost {
 public:
  TrayHost(const harness::TempHome& home, const ipc_test::SessionBus& bus)
      : env_(home.env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}})) {
    auto o = options({"serve"});
    o.capture_stdout = true;
    watcher_ = std::make_unique<harness::Process>(o);
    if (watcher_->read_stdout(6, 20s) != "ready\n") throw std::runtime_error("tray host did not start");
  }
  // The labels of the first tray icon's menu ("!" in front of a disabled one); empty while none is shown.
  std::vector<std::string> menu() const {
    auto o = options({"menu"});
    o.capture_stdout = true;
    harness::Process p(o);
    const std::string json = p.read_stdout(1 << 20, 20s);  // all of it: the host ends after writing
    if (p.wait(20s) != 0) return {};
    std::vector<std::string> labels;
    for (const auto& item : nlohmann::json::parse(json))
      labels.push_back((item["enabled"].get<bool>() ? "" : "!") + item["label"].get<std::string>());
    return labels;
  }
  std::vector<std::string> wait_for_menu_with(const std::string& label, std::chrono::seconds timeout) const {
    std::vector<std::string> labels;
    harness::wait_until(
        [&] {
          labels = menu();
          return std::find(labels.begin(), labels.end(), label) != labels.end();
        },
        timeout, 200ms);
    return labels;
  }
  bool click(const std::string& label) const {
    harness::Process p(options({"click", label}));
    return p.wait(20s) == 0;
  }

 private:
  harness::Process::Options options(std::vector<std::string> args) const {
    harness::Process::Options o;
    o.program = "/usr/bin/python3";
    o.args = {(harness::source_dir() / "tests/integration/tray_host.py").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env_;
    return o;
  }
  std::vector<std::string> env_;
  std::unique_ptr<harness::Process> watcher_;
};

// A private desktop for one run: a home, its session bus, the tray host and an X display.
struct Desktop {
  harness::TempHome home;
  ipc_test::SessionBus bus{home};
  TrayHost tray{home, bus};
  XServer x{home};
  std::map<std::string, std::optional<std::string>> env() const { return desktop_env(x, bus); }
};

}  // namespace desktop_test
