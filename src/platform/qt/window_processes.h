// The shell's windows as the resident service holds them: each one is hosted by a process of its
// own (a copy of this program, see platform/window_channel.h), started when the window opens and
// ending when it closes, so that the web engine and all it holds go with the window. The page's
// calls come over the process's channel and run here, on the main thread, under the rules of
// pagebridge.h. This header includes no Qt header.
#pragma once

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

  // True from a successful create until the window's process ends or its channel closes.
  bool has(const std::string& label);
  // Asks the window's process to bring its window to the front / give it the focus.
  std::optional<std::string> show(const std::string& label);
  std::optional<std::string> focus(const std::string& label);
  // Starts the window's process and waits (on the main thread, at most 30 s) until it has shown
  // the window; else the reason it has not, and nothing of it is left running.
  std::optional<std::string> create(const WindowSpec& desc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::qt
