// The Win32 shell's windows: top-level windows hosting a WebView2 web view of the embedded assets,
// on the main thread's message loop, with the page's script bridge over the web view's message
// channel.
//
// WebView2Loader.dll is loaded from the executable's own folder when the first window opens (and
// tried again at the next open while it cannot be loaded); the web view's engine runs in processes
// of its own, started by the runtime. Nothing here waits: the engine's completion handlers arrive
// on the main thread's loop like any other message. A window closed by the user releases its web
// view at once, so the engine's processes end. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/shell_backend.h"

namespace platform::win32 {

class WebViewWindows {
 public:
  // Hands a job to the main thread without waiting; false when it could not be handed over.
  using Post = std::function<bool(std::function<void()>)>;
  // nullptr when this build has no web view (built without the WebView2 SDK). `config` outlives it.
  static std::unique_ptr<WebViewWindows> make(const ShellConfig& config, Post post);
  virtual ~WebViewWindows() = default;

  // As platform::Shell's window calls. create() fails at once when the loader or the runtime is
  // missing, with a text a user can act on; later failures (and a start that takes over 30 s)
  // reach `opened`.
  virtual bool has(const std::string& label) = 0;
  virtual std::optional<std::string> show(const std::string& label) = 0;
  virtual std::optional<std::string> focus(const std::string& label) = 0;
  virtual std::optional<std::string> create(const WindowSpec& desc, Shell::WindowOpened opened) = 0;
  // Closes every window (the loop is ending).
  virtual void close_all() = 0;
};

}  // namespace platform::win32
