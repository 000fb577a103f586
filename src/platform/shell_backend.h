// The desktop shell's backend, loaded at run time from a module beside the executable, so that
// only the resident service loads the GUI libraries: bridge and relay modes never touch them.
// POSIX loader in posix/shell_backend.cpp; the Qt module's entry in qt/backend_module.cpp. On
// Windows the backend is part of the executable (win32/shell.cpp) and loading it cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/shell.h"
#include "platform/toast_sink.h"

namespace platform {

class WindowChannel;

struct ShellConfig {
  std::string app_name;
  std::string app_version;
  std::string app_id;
  std::optional<RgbaImage> window_icon;   // the windows' icon
  CommandHandler commands;                // the page's commands; false: "Command {} not found"
};

// What the module offers. Built with the executable from the same sources: the layout is checked
// only through `interface_version`.
struct ShellBackend {
  static constexpr uint32_t kInterfaceVersion = 1;
  uint32_t interface_version = kInterfaceVersion;

  // Makes the calling thread the GUI libraries' main thread (the first thread that uses them
  // becomes it). Main thread, before any other thread calls into the module.
  void (*claim_main_thread)() = nullptr;
  // The shell for this process. `argc`/`argv` must outlive it. Main thread.
  std::unique_ptr<Shell> (*make_shell)(int& argc, char** argv, ShellConfig config) = nullptr;
  // Decodes a PNG image to RGBA; nullopt when unreadable. Any thread, no running shell needed.
  std::optional<RgbaImage> (*decode_png)(std::span<const uint8_t> bytes) = nullptr;
  // The desktop's notification service as a toast sink.
  std::shared_ptr<ToastSink> (*make_toast_sink)() = nullptr;
  // The program's own icon where the system keeps it in the executable (Windows: icon group
  // 32512 at the standard icon size), as the default window icon; nullopt when it cannot be read.
  // nullptr where the icon comes from the embedded icons/icon.ico instead. Any thread.
  std::optional<RgbaImage> (*load_program_icon)() = nullptr;
};

// The modules' file names; they sit in the executable's own folder. The window module (the web
// engine's side of the shell) is loaded only by the window process.
inline constexpr const char* kShellModuleName = "ombrix-service-shell.so";
inline constexpr const char* kWindowModuleName = "ombrix-service-window.so";

// Loads the module once (later calls return the same backend); the reason as a text when it is
// missing or cannot be loaded. It is never unloaded. Main thread, before the shell runs.
std::variant<const ShellBackend*, std::string> load_shell_backend();

// The window process: the copy of this program that the resident service's shell starts for its
// settings window (see platform/window_channel.h), holding its end of the channel on
// `channel_fd`. Loads the window module and runs the window on the calling (main) thread until the
// window has been closed or the service has gone; returns the process's exit code. A window that
// cannot be shown (the module missing among the reasons) is reported to the service as "failed".
int run_window_process(int channel_fd, int& argc, char** argv, std::span<const EmbeddedAsset> assets);

// The window module's entry, found with dlsym as "ombrix_window_process": reads "open" from the
// channel, shows the window, answers "ready" or "failed", and runs the window until it has been
// closed or the channel has ended. Returns the exit code.
using WindowProcessEntry = int (*)(WindowChannel* channel, int* argc, char** argv,
                                   std::span<const EmbeddedAsset> assets);

}  // namespace platform
