// The desktop shell's backend, loaded at run time from a module beside the executable, so that
// only the resident service loads the GUI libraries: bridge and relay modes never touch them.
// POSIX loader in posix/shell_backend.cpp; the Qt module's entry in qt/backend_module.cpp. On
// Windows the backend is part of the executable (win32/shell.cpp) and loading it cannot fail.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell.h"
#include "platform/stream.h"
#include "platform/toast_sink.h"

namespace platform {

class WindowChannel;

// What the program hands the shell, which reaches nothing of the program but through these.
// Where the shell's own lines go: a tag ("tray", "settings") and the message, as the service's log
// writes them. Any thread.
using LogSink = std::function<void(std::string_view tag, std::string_view message)>;
// The program's panic handler: reports what was thrown (a fatal error among others) and returns;
// never throws. Any thread.
using PanicHandler = std::function<void(std::exception_ptr error)>;
// Answers one call of a page's script bridge through `respond`, exactly once, at once or later
// from any thread: `key` is the one the page's call carried, checked against ShellConfig's
// `invoke_key`. Main thread.
using PageCallHandler = std::function<void(std::string_view key, const std::string& command,
                                           std::string_view args_json, PageRespond respond)>;

// The bytes of one embedded front-end file by its key ("/index.html"); nullopt when there is none
// or it cannot be read. Any thread.
using AssetReader = std::function<std::optional<std::string>(std::string_view key)>;

struct ShellConfig {
  std::string app_name;
  std::string app_version;
  std::string app_id;
  std::optional<RgbaImage> window_icon;   // the windows' icon
  std::string invoke_key;                 // what every call of the pages carries; never logged
  PageCallHandler page_calls;             // the pages' calls
  AssetReader read_asset;                 // the pages' files, where the shell serves them itself
  LogSink log;
  // A fatal error on the main thread is handed to it, then the process ends with code 101.
  PanicHandler report_panic;
};

// What the module offers. Built with the executable from the same sources: the layout is checked
// only through `interface_version`.
struct ShellBackend {
  static constexpr uint32_t kInterfaceVersion = 3;
  uint32_t interface_version = kInterfaceVersion;

  // Makes the calling thread the GUI libraries' main thread (the first thread that uses them
  // becomes it). Main thread, before any other thread calls into the module.
  void (*claim_main_thread)() = nullptr;
  // The shell for this process. `argc`/`argv` must outlive it. Main thread.
  std::unique_ptr<Shell> (*make_shell)(int& argc, char** argv, ShellConfig config) = nullptr;
  // Decodes a PNG image to RGBA; nullopt when unreadable. Any thread, no running shell needed.
  std::optional<RgbaImage> (*decode_png)(std::span<const uint8_t> bytes) = nullptr;
  // The desktop's notification service as a toast sink; an outcome callback that throws is handed
  // to `report_panic`.
  std::shared_ptr<ToastSink> (*make_toast_sink)(PanicHandler report_panic) = nullptr;
  // The program's own icon where the system keeps it in the executable (Windows: icon group
  // 32512 at the standard icon size), as the default window icon; nullopt when it cannot be read.
  // nullptr where the icon comes from the embedded icons/icon.ico instead. Any thread.
  std::optional<RgbaImage> (*load_program_icon)() = nullptr;
};

// This build's identity ("ombrix-build:" and a hash of what it was built from), carried alike by
// the executable and its modules, which hold it in their files: the loader refuses a module that
// does not. POSIX only (generated with the build).
extern const char kBuildIdentity[];

// The modules' file names; they sit in the executable's own folder. The window module (the web
// engine's side of the shell) is loaded only by the window process.
inline constexpr const char* kShellModuleName = "ombrix-service-shell.so";
inline constexpr const char* kWindowModuleName = "ombrix-service-window.so";

// Loads the module once (later calls return the same backend); the reason as a text when it is
// missing or cannot be loaded. It is never unloaded. Main thread, before the shell runs.
std::variant<const ShellBackend*, std::string> load_shell_backend();

// The window process: the copy of this program that the resident service's shell starts for its
// settings window (see platform/window_channel.h), holding its end of the channel in `channel`.
// Loads the window module and runs the window on the calling (main) thread until the window has
// been closed or the service has gone; returns the process's exit code. A window that cannot be
// shown (the module missing among the reasons) is reported to the service as "failed".
int run_window_process(StreamHandle channel, int& argc, char** argv, const AssetReader& read_asset);

// The window module's entry, found with dlsym as "ombrix_window_process": reads "open" from the
// channel, shows the window, answers "ready" or "failed", and runs the window until it has been
// closed or the channel has ended. Returns the exit code.
using WindowProcessEntry = int (*)(WindowChannel* channel, int* argc, char** argv,
                                   const AssetReader* read_asset);

}  // namespace platform
