// The desktop shell: the main-thread event loop, the tray icon, the settings window hosting a web
// view of the embedded assets, and the page's script bridge. The Qt backend is a module loaded at
// run time (platform/shell_backend.h), each window a process of its own (platform/window_channel.h);
// unit tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// 8 bits per channel, 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage image;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;  // the right click always opens it
  // Called on the main thread with the id of each menu item clicked.
  std::function<void(const std::string& item_id)> on_menu_event;
};

struct WindowSpec {
  std::string label;  // at most one window per label
  std::string page;   // asset path, e.g. "index.html"
  std::string title;
  int inner_width = 0;  // logical pixels
  int inner_height = 0;
  bool resizable = true;
  bool centered = false;
  bool operator==(const WindowSpec&) const = default;
};

// One embedded front-end file, stored as one Brotli stream.
struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  std::span<const uint8_t> brotli;
};

// The name under which pages find the shell's global script object.
inline constexpr const char* kPageGlobalName = "__OMBRIX__";

// The answer to one call of a page: true resolves the page's promise with the value, false rejects
// it with the value. The shell hands it to the page on the main thread, as compact JSON with the
// value's keys in the order they were given (a nlohmann::json converts to it with its keys sorted).
using PageRespond = std::function<void(bool ok, nlohmann::ordered_json value)>;

// One call of the page's `window.__OMBRIX__.core.invoke(command, args)`. `respond` takes exactly one
// outcome and may be called from any thread.
struct CommandCall {
  std::string command;
  nlohmann::json args;  // always an object
  PageRespond respond;
};

// The rejection of a call whose command no handler takes.
inline std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Returns false when the command is not handled; the shell then rejects the call with
// command_not_found_text.
using CommandHandler = std::function<bool(CommandCall call)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Setup hook: runs once on the main thread when the loop is up, before any other job. An error
  // text ends the run with that error.
  using SetupHook = std::function<std::optional<std::string>(Shell&)>;

  // Runs the main-thread event loop until exit(). Returns the exit code, or the error text when
  // the shell cannot start or the setup hook failed. Closing windows never ends the loop.
  virtual std::variant<int, std::string> run(SetupHook setup) = 0;

  // Hands a job to the main thread without waiting; false when it could not be handed over.
  // Any thread.
  virtual bool post(std::function<void()> job) = 0;

  // Asks the loop to end with `code`. Main thread.
  virtual void exit(int code) = 0;

  // Tray icons, by id. Main thread. Errors are texts.
  virtual std::optional<std::string> create_tray(TrayIconSpec desc) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  virtual std::optional<std::string> set_tray_menu(const std::string& id, const Menu& menu) = 0;
  virtual std::optional<std::string> set_tray_image(const std::string& id, const RgbaImage& image) = 0;

  // Whether this shell can show windows at all: a build without a web view has none (every window
  // call then fails, and the tray offers no settings item).
  virtual bool hosts_windows() const { return true; }

  // Windows hosting a web view of the embedded assets, by label. Main thread; nothing here waits
  // for the window. create_window starts the window and returns at once, with an error only when
  // nothing could be started; `opened` then runs once, later, on the main thread: nullopt when the
  // window is shown, else why it is not (at most 30 s after the start; nothing of it is left
  // running then). has_window is true from the start until the window has gone (closed, ended,
  // or no longer answering); show and focus asked while it starts take effect once it is shown.
  using WindowOpened = std::function<void(std::optional<std::string> error)>;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::optional<std::string> show_window(const std::string& label) = 0;
  virtual std::optional<std::string> focus_window(const std::string& label) = 0;
  virtual std::optional<std::string> create_window(const WindowSpec& desc, WindowOpened opened) = 0;
};

}  // namespace platform
