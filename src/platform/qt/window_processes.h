// The shell's windows as the resident service holds them: each one is hosted by a process of its
// own (a copy of this program, see platform/window_channel.h), started when the window opens and
// ending when it closes, so that the web engine and all it holds go with the window. Nothing here
// waits for a window process on the main thread: its start, "ready", failure, time-out and end
// are events of the event loop. The page's calls come over the process's channel and run here, on
// the main thread, through the configuration's page-call handler. This header includes no Qt header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/shell_backend.h"

namespace platform::qt {

class WindowProcesses {
 public:
  // `config` must outlive this object. Main thread, with the application running.
  explicit WindowProcesses(const ShellConfig& config);
  ~WindowProcesses();

  // True from create until the window has gone: its process ended, its channel closed, or it left
  // a liveness message unanswered for a few seconds (it is then killed).
  bool has(const std::string& label);
  // Asks the window's process to bring its window to the front / give it the focus (once it is
  // shown, when it is still starting).
  std::optional<std::string> show(const std::string& label);
  std::optional<std::string> focus(const std::string& label);
  // Starts the window's process and returns; `opened` as Shell::create_window says.
  std::optional<std::string> create(const WindowSpec& desc, Shell::WindowOpened opened);
  // Ends every window process: asks them to end (their channel closes), waits up to `grace` for
  // them, kills the rest and reaps them all. For the end of the service.
  void end_all(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::qt
