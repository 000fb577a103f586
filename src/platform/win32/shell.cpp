// Win32 backend of the desktop shell: a message-only window and its loop on the main thread, the
// tray icons (Shell_NotifyIconW, version 4) with their menus, added again when the taskbar
// restarts, and icons read from the executable's resources (toasts: win32/toasts.cpp).
// Linked into the program: no module is loaded.
// The settings window is not part of this build (it needs a web view the build does not have).
#include <windows.h>
#include <shellapi.h>

#include <deque>
#include <map>
#include <mutex>

#include "platform/shell_backend.h"
#include "platform/system.h"
#include "platform/win32/toasts.h"
#include "platform/win32/wide.h"
#include "platform/window_channel.h"

namespace platform {
namespace {

constexpr UINT kJobMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"OmbrixServiceShell";
// A message-only window gets no broadcasts: a hidden top-level window, never shown, hears the
// taskbar's "TaskbarCreated".
constexpr wchar_t kTaskbarWatchClass[] = L"OmbrixServiceTaskbarWatch";
constexpr int kProgramIconResource = 32512;
constexpr char kNoWindows[] = "the settings window is not part of this build";

std::string last_error_text(const char* call) {
  return std::string(call) + " failed: " + os_error_text(static_cast<int>(GetLastError()));
}

// --- Images -------------------------------------------------------------------------------------

// The pixels of a bitmap as 32-bit top-down BGRA rows; empty when fewer rows than `height` came.
std::vector<uint8_t> bitmap_pixels(HBITMAP bitmap, int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return {};
  const int rows = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (rows < height) return {};
  return pixels;
}

// An icon's pixels at the given size as RGBA: alpha from the mask when the colour image has none.
// Destroys the icon.
std::optional<RgbaImage> icon_image(HICON icon, int width, int height) {
  ICONINFO parts{};
  if (!GetIconInfo(icon, &parts)) {
    DestroyIcon(icon);
    return std::nullopt;
  }
  std::optional<RgbaImage> result;
  if (parts.hbmColor) {
    std::vector<uint8_t> pixels = bitmap_pixels(parts.hbmColor, width, height);
    bool has_alpha = false;
    for (size_t i = 3; i < pixels.size(); i += 4) has_alpha = has_alpha || pixels[i] != 0;
    bool ok = !pixels.empty();
    if (ok && !has_alpha) {
      const std::vector<uint8_t> mask = bitmap_pixels(parts.hbmMask, width, height);
      ok = !mask.empty();
      for (size_t i = 0; ok && i + 3 < pixels.size() && i < mask.size(); i += 4)
        pixels[i + 3] = mask[i] == 0 ? 255 : 0;
    }
    if (ok) {
      for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
      result = RgbaImage{static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(pixels)};
    }
  }
  if (parts.hbmColor) DeleteObject(parts.hbmColor);
  if (parts.hbmMask) DeleteObject(parts.hbmMask);
  DestroyIcon(icon);
  return result;
}

// The program's icon group 32512 at the system's standard icon size (32 where it says less).
std::optional<RgbaImage> load_program_icon() {
  int width = GetSystemMetrics(SM_CXICON);
  int height = GetSystemMetrics(SM_CYICON);
  if (width < 1) width = 32;
  if (height < 1) height = 32;
  HMODULE module = GetModuleHandleW(nullptr);
  if (!module) return std::nullopt;
  auto* icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(kProgramIconResource), IMAGE_ICON, width, height, 0));
  if (!icon) return std::nullopt;
  return icon_image(icon, width, height);
}

uint32_t big_endian32(std::span<const uint8_t> bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// A PNG file through the system's icon loader, which takes PNG images as icon resources.
std::optional<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) return std::nullopt;
  const uint32_t width = big_endian32(bytes, 16), height = big_endian32(bytes, 20);
  if (width == 0 || height == 0 || width > 4096 || height > 4096 || bytes.size() > MAXDWORD) return std::nullopt;
  HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(bytes.data()), static_cast<DWORD>(bytes.size()), TRUE,
                                        0x00030000, static_cast<int>(width), static_cast<int>(height), LR_DEFAULTCOLOR);
  if (!icon) return std::nullopt;
  return icon_image(icon, static_cast<int>(width), static_cast<int>(height));
}

// An icon handle made from RGBA pixels; nullptr when the system refuses it.
HICON make_icon(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t{image.width} * image.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmColor = color;
  parts.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&parts) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

// --- The tray icons -----------------------------------------------------------------------------

struct Tray {
  UINT uid = 0;
  TrayIconSpec desc;  // as created, with its current menu and image
  HICON icon = nullptr;
};

NOTIFYICONDATAW icon_data(HWND window, UINT uid) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = uid;
  return data;
}

// Everything the taskbar shows of an icon: its events, image and hover text.
NOTIFYICONDATAW full_icon_data(HWND window, const Tray& tray) {
  NOTIFYICONDATAW data = icon_data(window, tray.uid);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray.icon;
  win32::copy_text(data.szTip, tray.desc.tooltip);
  return data;
}

// Adds the icon to the taskbar with the events of version 4; false when the taskbar refuses it.
bool add_icon(HWND window, const Tray& tray) {
  NOTIFYICONDATAW data = full_icon_data(window, tray);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  (void)Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

class Win32Shell final : public Shell {
 public:
  explicit Win32Shell(ShellConfig config) : config_(std::move(config)) {}

  std::variant<int, std::string> run(SetupHook setup) override {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32Shell::window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return last_error_text("RegisterClassExW");
    HWND window = CreateWindowExW(0, kWindowClass, win32::to_wide(config_.app_name).c_str(), 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, window_class.hInstance, this);
    if (!window) return last_error_text("CreateWindowExW");
    watch_taskbar(window_class.hInstance);
    {
      std::lock_guard lock(jobs_mutex_);
      window_ = window;
    }
    if (setup) {
      if (auto error = setup(*this)) return *error;
    }
    // Jobs posted before the window existed.
    PostMessageW(window, kJobMessage, 0, 0);
    MSG message;
    while (true) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) break;
      if (got == -1) return last_error_text("GetMessageW");
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    remove_trays();
    if (watch_) DestroyWindow(watch_);
    watch_ = nullptr;
    return static_cast<int>(message.wParam);
  }

  bool post(std::function<void()> job) override {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
    // Before the loop runs the jobs wait for it.
    return !window_ || PostMessageW(window_, kJobMessage, 0, 0);
  }

  void exit(int code) override { PostQuitMessage(code); }

  std::optional<std::string> create_tray(TrayIconSpec desc) override {
    if (trays_.count(desc.id)) return "tray icon " + desc.id + " exists already";
    Tray tray;
    tray.uid = next_uid_++;
    tray.icon = make_icon(desc.image);
    if (!tray.icon) return last_error_text("CreateIconIndirect");
    tray.desc = std::move(desc);
    if (!add_icon(window_, tray)) {
      DestroyIcon(tray.icon);
      return last_error_text("Shell_NotifyIconW");
    }
    trays_.emplace(tray.desc.id, std::move(tray));
    return std::nullopt;
  }

  bool has_tray(const std::string& id) override { return trays_.count(id) != 0; }

  std::optional<std::string> set_tray_menu(const std::string& id, const Menu& menu) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return "no tray icon " + id;
    it->second.desc.menu = menu;
    return std::nullopt;
  }

  std::optional<std::string> set_tray_image(const std::string& id, const RgbaImage& image) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return "no tray icon " + id;
    HICON icon = make_icon(image);
    if (!icon) return last_error_text("CreateIconIndirect");
    NOTIFYICONDATAW data = icon_data(window_, it->second.uid);
    data.uFlags = NIF_ICON;
    data.hIcon = icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      DestroyIcon(icon);
      return last_error_text("Shell_NotifyIconW");
    }
    DestroyIcon(it->second.icon);
    it->second.icon = icon;
    it->second.desc.image = image;
    return std::nullopt;
  }

  bool hosts_windows() const override { return false; }
  bool has_window(const std::string&) override { return false; }
  std::optional<std::string> show_window(const std::string&) override { return std::string(kNoWindows); }
  std::optional<std::string> focus_window(const std::string&) override { return std::string(kNoWindows); }
  std::optional<std::string> create_window(const WindowSpec&, WindowOpened) override { return std::string(kNoWindows); }

 private:
  // The hidden window that hears the taskbar restart. Without it the tray works all the same, but
  // an icon lost with the taskbar stays lost.
  void watch_taskbar(HINSTANCE instance) {
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW watch_class{};
    watch_class.cbSize = sizeof watch_class;
    watch_class.lpfnWndProc = &Win32Shell::taskbar_watch_proc;
    watch_class.hInstance = instance;
    watch_class.lpszClassName = kTaskbarWatchClass;
    if (taskbar_created_ && (RegisterClassExW(&watch_class) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)) {
      // A tool window, never shown: no taskbar button, nothing on the screen.
      watch_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTaskbarWatchClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
    }
    if (!watch_) {
      log(last_error_text("CreateWindowExW") + " (the tray icon does not come back after the taskbar restarts)");
      return;
    }
    // Also when the service runs with more rights than the taskbar.
    (void)ChangeWindowMessageFilterEx(watch_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  }

  // The shell a window of ours was created for (its creation parameter, kept with the window).
  static Win32Shell* shell_of(HWND window, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }

  static LRESULT CALLBACK taskbar_watch_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Win32Shell* self = shell_of(window, message, lparam);
    if (self && self->taskbar_created_ != 0 && message == self->taskbar_created_) {
      self->restore_trays();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // A new taskbar knows none of our icons: each is added again as it is now (its current image
  // and hover text; the menu is ours and never left). An icon the taskbar still holds (the message
  // came without a restart) is brought up to date instead.
  void restore_trays() {
    for (auto& [id, tray] : trays_) {
      if (add_icon(window_, tray)) continue;
      const std::string error = last_error_text("Shell_NotifyIconW");
      NOTIFYICONDATAW data = full_icon_data(window_, tray);
      if (!Shell_NotifyIconW(NIM_MODIFY, &data)) log("tray icon " + id + " not added again: " + error);
    }
  }

  void log(const std::string& message) const {
    if (config_.log) config_.log("tray", message);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Win32Shell* self = shell_of(window, message, lparam);
    if (self) {
      switch (message) {
        case kJobMessage:
          self->run_jobs();
          return 0;
        case kTrayMessage:
          self->on_tray_event(LOWORD(lparam), HIWORD(lparam));
          return 0;
        case WM_COMMAND:
          if (HIWORD(wparam) == 0) self->on_menu_command(LOWORD(wparam));
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run_jobs() {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(jobs_mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job) job();
    }
  }

  Tray* tray_by_uid(UINT uid) {
    for (auto& [id, tray] : trays_)
      if (tray.uid == uid) return &tray;
    return nullptr;
  }

  void on_tray_event(UINT event, UINT uid) {
    Tray* tray = tray_by_uid(uid);
    if (!tray) return;
    const bool left = event == NIN_SELECT || event == NIN_KEYSELECT;
    if (event == WM_CONTEXTMENU || (left && tray->desc.menu_on_left_click)) show_menu(*tray);
  }

  // Menu commands are the item's index plus one, in the icon's menu as it was shown.
  static constexpr UINT kFirstCommand = 1;

  void show_menu(Tray& tray) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const auto& items = tray.desc.menu.items;
    for (size_t i = 0; i < items.size(); ++i) {
      const UINT flags = MF_STRING | (items[i].enabled ? MF_ENABLED : MF_GRAYED);
      AppendMenuW(menu, flags, kFirstCommand + i, win32::to_wide(items[i].text).c_str());
    }
    menu_tray_ = tray.desc.id;
    shown_menu_ = tray.desc.menu;
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while our window is in front.
    SetForegroundWindow(window_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  // A click on an item of the menu shown last (the menu may have been rebuilt meanwhile: the item
  // clicked is the one the user saw). Without a menu shown, the first icon's current menu.
  void on_menu_command(UINT command) {
    if (menu_tray_.empty() && !trays_.empty()) {
      menu_tray_ = trays_.begin()->first;
      shown_menu_ = trays_.begin()->second.desc.menu;
    }
    auto it = trays_.find(menu_tray_);
    if (it == trays_.end() || command < kFirstCommand || command - kFirstCommand >= shown_menu_.items.size()) return;
    const MenuItem& item = shown_menu_.items[command - kFirstCommand];
    if (!item.enabled || !it->second.desc.on_menu_event) return;
    const std::string id = item.id;
    it->second.desc.on_menu_event(id);
  }

  void remove_trays() {
    for (auto& [id, tray] : trays_) {
      NOTIFYICONDATAW data = icon_data(window_, tray.uid);
      Shell_NotifyIconW(NIM_DELETE, &data);
      DestroyIcon(tray.icon);
    }
    trays_.clear();
  }

  ShellConfig config_;
  HWND window_ = nullptr;  // set once, under jobs_mutex_, before any job runs
  HWND watch_ = nullptr;  // the taskbar watch, when it could be made
  UINT taskbar_created_ = 0;
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::string, Tray> trays_;
  UINT next_uid_ = 1;
  std::string menu_tray_;
  Menu shown_menu_;
};

void claim_main_thread() {}

std::unique_ptr<Shell> make_shell(int&, char**, ShellConfig config) {
  return std::make_unique<Win32Shell>(std::move(config));
}

}  // namespace

std::variant<const ShellBackend*, std::string> load_shell_backend() {
  static const ShellBackend backend = [] {
    ShellBackend b;
    b.claim_main_thread = &claim_main_thread;
    b.make_shell = &make_shell;
    b.decode_png = &decode_png;
    b.make_toast_sink = &win32::make_toast_sink;
    b.load_program_icon = &load_program_icon;
    return b;
  }();
  return &backend;
}

int run_window_process(StreamHandle, int&, char**, const AssetReader&) { return 1; }

}  // namespace platform
