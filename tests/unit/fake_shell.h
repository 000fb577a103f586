// A Shell that records what the tray code asks of it; posted jobs wait until run_posted().
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

class FakeShell : public platform::Shell {
 public:
  // The setup hook runs at once against this shell, and its error is returned as is. Otherwise run
  // returns the code given to exit, or 0; there is no loop.
  std::variant<int, std::string> run(SetupHook setup) override {
    if (auto error = setup(*this)) return *error;
    return exit_code.value_or(0);
  }
  // Only queues the job under the mutex, so other threads may post. Nothing runs until the test
  // calls run_posted.
  bool post(std::function<void()> job) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(job));
    return true;
  }
  void exit(int code) override { exit_code = code; }

  std::optional<std::string> create_tray(platform::TrayIconSpec desc) override {
    // A second tray with the same id is refused and leaves the first unchanged.
    if (trays.count(desc.id)) return std::string("duplicate tray");
    trays[desc.id] = std::move(desc);
    return std::nullopt;
  }
  bool has_tray(const std::string& id) override { return trays.count(id) != 0; }
  // operator[] creates an entry for an id never created. menu_sets and image_sets count every
  // call.
  std::optional<std::string> set_tray_menu(const std::string& id, const platform::Menu& menu) override {
    ++menu_sets;
    trays[id].menu = menu;
    return std::nullopt;
  }
  std::optional<std::string> set_tray_image(const std::string& id, const platform::RgbaImage& image) override {
    ++image_sets;
    trays[id].image = image;
    return std::nullopt;
  }

  bool hosts_windows() const override { return windowed; }
  bool has_window(const std::string& label) override { return windows.count(label) != 0; }
  std::optional<std::string> show_window(const std::string& label) override {
    shown.push_back(label);
    return std::nullopt;
  }
  std::optional<std::string> focus_window(const std::string& label) override {
    focused.push_back(label);
    return std::nullopt;
  }
  std::optional<std::string> create_window(const platform::WindowSpec& desc, WindowOpened opened) override {
    // A set window_error makes creation fail before anything is recorded.
    if (window_error) return window_error;
    windows[desc.label] = desc;
    opening[desc.label] = std::move(opened);
    return std::nullopt;
  }
  // The start of the window `label` has its outcome: shown (nullopt) or failed, and then gone.
  void settle(const std::string& label, std::optional<std::string> error = std::nullopt) {
    // at() requires a start still pending for label, and erasing it means each callback is called
    // at most once. On failure the window is removed before the callback runs.
    auto opened = std::move(opening.at(label));
    opening.erase(label);
    if (error) windows.erase(label);
    opened(std::move(error));
  }

  size_t pending() {
    std::lock_guard lock(mutex);
    return posted.size();
  }
  // Runs the jobs posted so far, in order; returns how many ran.
  size_t run_posted() {
    // The jobs are swapped out under the lock and run without it, so a job may post again. Those
    // new jobs wait for the next run_posted.
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      jobs.swap(posted);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }

  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::map<std::string, platform::TrayIconSpec> trays;
  std::map<std::string, platform::WindowSpec> windows;
  std::map<std::string, WindowOpened> opening;  // started, outcome not yet given
  // The answer hosts_windows gives; tests set it false for a shell without windows.
  bool windowed = true;
  std::vector<std::string> shown, focused;
  std::optional<std::string> window_error;
  std::optional<int> exit_code;
  int menu_sets = 0;
  int image_sets = 0;
};
