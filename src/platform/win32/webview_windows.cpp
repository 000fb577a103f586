// The Win32 shell's WebView2 windows: the loader from the executable's folder, one top-level window
// per label with its web view, the embedded assets served through the web view's resource
// requests, and the page's script bridge over its message channel.
#include "platform/win32/webview_windows.h"

#ifndef OMBRIX_WEBVIEW2

namespace platform::win32 {
std::unique_ptr<WebViewWindows> WebViewWindows::make(const ShellConfig&, Post) { return nullptr; }
}  // namespace platform::win32

#else

#include <windows.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/page_script.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace platform::win32 {
namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kWindowClass[] = L"OmbrixSettingsWindow";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
// The pages' origin: a name that never resolves, so nothing but our own resource handler answers it.
constexpr wchar_t kOrigin[] = L"https://ombrix.invalid/";
constexpr int kProgramIconResource = 32512;
constexpr UINT_PTR kStartTimer = 1;
constexpr UINT kStartTimeoutMs = 30000;
// A page message longer than the service's lines (16 MiB) is dropped unread.
constexpr size_t kMaxMessageBytes = 16u << 20;
// Where the runtime is described and can be installed from.
constexpr char kRuntimePage[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The system's text for an HRESULT, with the code in hexadecimal as Windows shows it.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = os_error_text(static_cast<int>(hr));
  text = text.substr(0, text.rfind(" (os error "));
  return text + " (" + code + ")";
}

// A COM object of one interface whose Invoke calls a function: the web view's completion handlers
// and event handlers.
template <class Interface, const IID& kIid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// Takes over the one reference an object came with (MinGW-w64's ComPtr::Attach adds one of its own).
template <class T>
ComPtr<T> adopt(T* object) {
  ComPtr<T> out(object);
  if (object) object->Release();
  return out;
}

template <class H, class Fn>
ComPtr<H> make_handler(Fn fn) {
  return adopt(new H(std::move(fn)));
}

using EnvironmentCompleted =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
            ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
            ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;

// A text the web view handed over (CoTaskMem), taken and freed.
std::wstring take_text(LPWSTR text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

bool on_origin(const std::wstring& uri) { return uri.rfind(kOrigin, 0) == 0; }

// The page side of the bridge, run before any script of the page: each call is posted as a string
// {id, command, args (JSON text), key}; the answer comes back as {id, ok, value}.
std::string page_script(const std::string& key) {
  static constexpr std::string_view transport = R"JS(
    var view = window.chrome && window.chrome.webview;
    if (!view) return null;
    view.addEventListener("message", function (event) {
      var answer = event.data;
      if (!answer || typeof answer.id !== "string") return;
      settle(answer.id, answer.ok, answer.value);
    });
    return function (id, command, args, key) {
      view.postMessage(JSON.stringify({ id: id, command: command, args: args, key: key }));
    };
)JS";
  return page_bridge_script(key, transport);
}

// Text assets are UTF-8.
std::string content_type_header(const std::string& path) {
  std::string type = asset_content_type(path);
  return type.rfind("text/", 0) == 0 ? type + "; charset=utf-8" : type;
}

struct PageWindow {
  uint64_t serial = 0;
  std::string label;
  WindowSpec desc;
  HWND hwnd = nullptr;
  bool shown = false;
  bool closing = false;
  Shell::WindowOpened opened;  // until the start's outcome is known
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
};

class Windows final : public WebViewWindows {
 public:
  Windows(const ShellConfig& config, Post post) : config_(config), post_(std::move(post)) {}
  ~Windows() override { close_all(); }

  bool has(const std::string& label) override { return find(label) != nullptr; }

  std::optional<std::string> show(const std::string& label) override {
    PageWindow* w = find(label);
    if (!w) return "no window with the label " + label;
    if (!w->shown) return std::nullopt;  // shown once its web view is there
    ShowWindow(w->hwnd, IsIconic(w->hwnd) ? SW_RESTORE : SW_SHOW);
    BringWindowToTop(w->hwnd);
    return std::nullopt;
  }

  std::optional<std::string> focus(const std::string& label) override {
    PageWindow* w = find(label);
    if (!w) return "no window with the label " + label;
    if (!w->shown) return std::nullopt;
    give_focus(*w);
    return std::nullopt;
  }

  std::optional<std::string> create(const WindowSpec& desc, Shell::WindowOpened opened) override {
    if (find(desc.label)) return "a window with the label " + desc.label + " exists already";
    if (auto error = prepare()) return error;

    auto window = std::make_unique<PageWindow>();
    window->serial = ++last_serial_;
    window->label = desc.label;
    window->desc = desc;
    window->opened = std::move(opened);
    PageWindow& w = *window;
    windows_.emplace(w.serial, std::move(window));
    if (auto error = make_frame(w)) {
      windows_.erase(w.serial);
      return error;
    }

    const uint64_t serial = w.serial;
    auto completed = make_handler<EnvironmentCompleted>([this, serial](HRESULT hr, ICoreWebView2Environment* env) {
      on_environment(serial, hr, env);
      return S_OK;
    });
    const std::wstring data = web_data_dir().native();
    const HRESULT hr = create_environment_(nullptr, data.c_str(), nullptr, completed.Get());
    if (FAILED(hr)) {
      destroy(serial);
      return environment_error(hr);
    }
    SetTimer(w.hwnd, kStartTimer, kStartTimeoutMs, nullptr);
    return std::nullopt;
  }

  void close_all() override {
    while (!windows_.empty()) destroy(windows_.begin()->first);
  }

 private:
  PageWindow* find(const std::string& label) {
    for (auto& [serial, w] : windows_)
      if (w->label == label && !w->closing) return w.get();
    return nullptr;
  }
  PageWindow* find(uint64_t serial) {
    auto it = windows_.find(serial);
    return it == windows_.end() || it->second->closing ? nullptr : it->second.get();
  }

  void log(const std::string& message) const {
    if (config_.log) config_.log("settings", message);
  }

  // The window class, COM on this thread and the loader, once; the loader is tried again while it
  // cannot be loaded.
  std::optional<std::string> prepare() {
    if (!com_ready_) {
      const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (FAILED(hr)) return "COM cannot start on the main thread: " + hresult_text(hr);
      com_ready_ = true;
    }
    if (!class_ready_) {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = &Windows::window_proc;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kProgramIconResource));
      window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
      window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      window_class.lpszClassName = kWindowClass;
      if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return "RegisterClassExW failed: " + os_error_text(static_cast<int>(GetLastError()));
      class_ready_ = true;
    }
    if (create_environment_) return std::nullopt;
    const std::optional<std::filesystem::path> exe = current_exe_path();
    const std::filesystem::path loader = (exe ? exe->parent_path() : std::filesystem::path()) / kLoaderName;
    // Only that file: never one found on the search path.
    HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
      const int code = static_cast<int>(GetLastError());
      return "WebView2Loader.dll 无法加载（" + from_wide(loader.native()) + "）: " + os_error_text(code) +
             "。请重新安装 Zelvo MCP，让 WebView2Loader.dll 与 ombrix-service.exe 在同一文件夹";
    }
    auto* entry = reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions"));
    if (!entry) {
      const int code = static_cast<int>(GetLastError());
      FreeLibrary(module);
      return "WebView2Loader.dll（" + from_wide(loader.native()) +
             "）不是 WebView2 的加载器: CreateCoreWebView2EnvironmentWithOptions: " + os_error_text(code) +
             "。请重新安装 Zelvo MCP";
    }
    create_environment_ = reinterpret_cast<CreateEnvironment>(entry);
    return std::nullopt;
  }

  // The web view's own files (its profile and caches), apart from the service's data folder.
  static std::filesystem::path web_data_dir() {
    const std::filesystem::path base = local_app_data_dir().value_or(temp_dir());
    return base / "ombrix" / "webview2";
  }

  static std::string environment_error(HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      return "未找到 Microsoft Edge WebView2 运行时（" + hresult_text(hr) + "）。请从 " + kRuntimePage +
             " 安装 WebView2 运行时后，再从托盘菜单打开设置";
    return "WebView2 无法启动: " + hresult_text(hr);
  }

  // The top-level window, not shown yet: its client area the requested size in logical pixels at the
  // DPI of the primary display, centred on that display's work area, with a frame that offers no
  // resizing.
  std::optional<std::string> make_frame(PageWindow& w) {
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (w.desc.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (!primary || !GetMonitorInfoW(primary, &monitor)) SystemParametersInfoW(SPI_GETWORKAREA, 0, &monitor.rcWork, 0);
    HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(w.desc.title).c_str(), style, monitor.rcWork.left,
                                monitor.rcWork.top, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd) return "CreateWindowExW failed: " + os_error_text(static_cast<int>(GetLastError()));
    w.hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(w.serial));
    UINT dpi = GetDpiForWindow(hwnd);
    if (dpi == 0) dpi = 96;
    RECT frame{0, 0, MulDiv(w.desc.inner_width, static_cast<int>(dpi), 96),
               MulDiv(w.desc.inner_height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    int x = monitor.rcWork.left, y = monitor.rcWork.top;
    if (w.desc.centered) {
      x = monitor.rcWork.left + (monitor.rcWork.right - monitor.rcWork.left - width) / 2;
      y = monitor.rcWork.top + (monitor.rcWork.bottom - monitor.rcWork.top - height) / 2;
    }
    SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    return std::nullopt;
  }

  // The start failed: the window goes, and `opened` hears why.
  void fail_start(uint64_t serial, const std::string& error) {
    PageWindow* w = find(serial);
    if (!w) return;
    auto opened = std::exchange(w->opened, nullptr);
    destroy(serial);
    if (opened) opened(error);
  }

  void on_environment(uint64_t serial, HRESULT hr, ICoreWebView2Environment* env) {
    PageWindow* w = find(serial);
    if (!w) return;
    if (FAILED(hr) || !env) return fail_start(serial, environment_error(FAILED(hr) ? hr : E_POINTER));
    ComPtr<ICoreWebView2Environment> environment(env);
    auto completed = make_handler<ControllerCompleted>(
        [this, serial, environment](HRESULT result, ICoreWebView2Controller* controller) {
          on_controller(serial, environment, result, controller);
          return S_OK;
        });
    const HRESULT created = env->CreateCoreWebView2Controller(w->hwnd, completed.Get());
    if (FAILED(created)) fail_start(serial, "WebView2 无法创建网页视图: " + hresult_text(created));
  }

  void on_controller(uint64_t serial, const ComPtr<ICoreWebView2Environment>& env, HRESULT hr,
                     ICoreWebView2Controller* controller) {
    PageWindow* w = find(serial);
    if (!w) {
      // Closed meanwhile: what came is let go at once.
      if (controller) controller->Close();
      return;
    }
    if (FAILED(hr) || !controller) return fail_start(serial, "WebView2 无法创建网页视图: " + hresult_text(FAILED(hr) ? hr : E_POINTER));
    w->controller = controller;
    ComPtr<ICoreWebView2> webview;
    HRESULT step = controller->get_CoreWebView2(&webview);
    if (FAILED(step) || !webview) return fail_start(serial, "WebView2 无法创建网页视图: " + hresult_text(FAILED(step) ? step : E_POINTER));
    w->webview = webview;
    fit(*w);

    const std::wstring filter = std::wstring(kOrigin) + L"*";
    step = webview->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    if (SUCCEEDED(step)) {
      auto serve = make_handler<ResourceRequested>(
          [this, env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve_asset(env.Get(), args);
            return S_OK;
          });
      step = webview->add_WebResourceRequested(serve.Get(), &token);
    }
    if (SUCCEEDED(step)) {
      auto receive = make_handler<MessageReceived>(
          [this, serial](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(serial, args);
            return S_OK;
          });
      step = webview->add_WebMessageReceived(receive.Get(), &token);
    }
    if (SUCCEEDED(step)) {
      // The main frame stays on the embedded pages: the script bridge is for them alone.
      auto navigating = make_handler<NavigationStarting>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri)) || !on_origin(take_text(uri))) args->put_Cancel(TRUE);
            return S_OK;
          });
      step = webview->add_NavigationStarting(navigating.Get(), &token);
    }
    if (SUCCEEDED(step)) {
      // Pages open no windows of their own.
      auto new_window = make_handler<NewWindowRequested>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            return S_OK;
          });
      step = webview->add_NewWindowRequested(new_window.Get(), &token);
    }
    if (SUCCEEDED(step)) {
      auto added = make_handler<ScriptAdded>([this, serial](HRESULT result, LPCWSTR) {
        on_script_added(serial, result);
        return S_OK;
      });
      step = webview->AddScriptToExecuteOnDocumentCreated(to_wide(page_script(config_.invoke_key)).c_str(),
                                                          added.Get());
    }
    if (FAILED(step)) fail_start(serial, "WebView2 无法准备网页: " + hresult_text(step));
  }

  // The bridge is in every page from now on: the page loads, and the window shows.
  void on_script_added(uint64_t serial, HRESULT hr) {
    PageWindow* w = find(serial);
    if (!w || !w->webview) return;
    if (FAILED(hr)) return fail_start(serial, "WebView2 无法准备网页: " + hresult_text(hr));
    const std::wstring url = std::wstring(kOrigin) + to_wide(w->desc.page);
    const HRESULT navigated = w->webview->Navigate(url.c_str());
    if (FAILED(navigated)) return fail_start(serial, "WebView2 无法打开网页: " + hresult_text(navigated));
    KillTimer(w->hwnd, kStartTimer);
    w->shown = true;
    ShowWindow(w->hwnd, SW_SHOWNORMAL);
    UpdateWindow(w->hwnd);
    give_focus(*w);
    if (auto opened = std::exchange(w->opened, nullptr)) opened(std::nullopt);
  }

  static void give_focus(PageWindow& w) {
    SetForegroundWindow(w.hwnd);
    SetFocus(w.hwnd);
    if (w.controller) w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  static void fit(PageWindow& w) {
    if (!w.controller) return;
    RECT client{};
    GetClientRect(w.hwnd, &client);
    w.controller->put_Bounds(client);
  }

  // One request of the page for a file of ours: the embedded asset, decompressed, or 404.
  void serve_asset(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR raw_uri = nullptr;
    if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(&raw_uri))) return;
    const std::wstring uri = take_text(raw_uri);
    if (!on_origin(uri)) return;
    std::string path = "/" + from_wide(uri.substr(std::wcslen(kOrigin)));
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    std::optional<std::string> bytes = config_.read_asset ? config_.read_asset(path) : std::nullopt;
    ComPtr<IStream> body = adopt(SHCreateMemStream(bytes ? reinterpret_cast<const BYTE*>(bytes->data()) : nullptr,
                                                   bytes ? static_cast<UINT>(bytes->size()) : 0));
    const std::wstring headers = to_wide(std::string("Content-Type: ") + (bytes ? content_type_header(path) : std::string("text/plain")));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(env->CreateWebResourceResponse(body.Get(), bytes ? 200 : 404, bytes ? L"OK" : L"Not Found",
                                                 headers.c_str(), &response)))
      args->put_Response(response.Get());
  }

  // One message of the page: a call of its bridge, handed to the service's rules; its answer goes
  // back to the same window if it is still there.
  void on_message(uint64_t serial, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Source(&raw)) || !on_origin(take_text(raw))) return;
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) return;
    const std::wstring text = take_text(raw);
    if (text.size() > kMaxMessageBytes) {
      log("page message of " + std::to_string(text.size()) + " characters dropped (over 16 MiB)");
      return;
    }
    const std::string utf8 = from_wide(text);
    if (utf8.size() > kMaxMessageBytes) {
      log("page message of " + std::to_string(utf8.size()) + " bytes dropped (over 16 MiB)");
      return;
    }
    const nlohmann::json call = nlohmann::json::parse(utf8, nullptr, false);
    if (!call.is_object()) return;
    auto text_of = [&call](const char* key) -> const std::string* {
      auto it = call.find(key);
      return it != call.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string *id = text_of("id"), *command = text_of("command"), *args_json = text_of("args"),
                      *key = text_of("key");
    if (!id || !command || !args_json || !key || !config_.page_calls) return;
    config_.page_calls(*key, *command, *args_json,
                       [this, serial, id = *id](bool ok, nlohmann::ordered_json value) {
                         nlohmann::ordered_json answer;
                         answer["id"] = id;
                         answer["ok"] = ok;
                         answer["value"] = std::move(value);
                         std::string json = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                         // Any thread: the answer is handed to the page on the main thread.
                         post_([this, serial, json = std::move(json)] { deliver(serial, json); });
                       });
  }

  void deliver(uint64_t serial, const std::string& json) {
    PageWindow* w = find(serial);
    if (!w || !w->webview) return;  // the window has gone: nobody waits for the answer
    w->webview->PostWebMessageAsJson(to_wide(json).c_str());
  }

  // The window goes with its web view: the web view is closed and every reference to it let go,
  // so the engine's processes end.
  void destroy(uint64_t serial) {
    auto it = windows_.find(serial);
    if (it == windows_.end()) return;
    PageWindow& w = *it->second;
    w.closing = true;
    if (w.controller) w.controller->Close();
    w.webview.Reset();
    w.controller.Reset();
    if (w.hwnd) {
      HWND hwnd = std::exchange(w.hwnd, nullptr);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      DestroyWindow(hwnd);
    }
    windows_.erase(serial);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetPropW(hwnd, L"OmbrixWindows", create->lpCreateParams);
    }
    auto* self = static_cast<Windows*>(GetPropW(hwnd, L"OmbrixWindows"));
    const auto serial = static_cast<uint64_t>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCDESTROY) RemovePropW(hwnd, L"OmbrixWindows");
    PageWindow* w = self && serial ? self->find(serial) : nullptr;
    if (w) {
      switch (message) {
        case WM_CLOSE:
          self->on_closed(serial);
          return 0;
        case WM_SIZE:
          fit(*w);
          return 0;
        case WM_DPICHANGED: {
          // Moved to a display of another scale: the size the system suggests keeps the logical size.
          const auto* suggested = reinterpret_cast<const RECT*>(lparam);
          SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
          return 0;
        }
        case WM_TIMER:
          if (wparam == kStartTimer) {
            KillTimer(hwnd, kStartTimer);
            if (!w->shown) self->fail_start(serial, "WebView2 在 30 秒内没有启动");
            return 0;
          }
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Closed by the user: the window and its web view go; a start still under way ends unheard of.
  void on_closed(uint64_t serial) {
    PageWindow* w = find(serial);
    if (!w) return;
    auto opened = std::exchange(w->opened, nullptr);
    destroy(serial);
    if (opened) opened(std::string("the window was closed before it was shown"));
  }

  const ShellConfig& config_;
  Post post_;
  bool com_ready_ = false;
  bool class_ready_ = false;
  CreateEnvironment create_environment_ = nullptr;
  uint64_t last_serial_ = 0;
  std::map<uint64_t, std::unique_ptr<PageWindow>> windows_;
};

}  // namespace

std::unique_ptr<WebViewWindows> WebViewWindows::make(const ShellConfig& config, Post post) {
  return std::make_unique<Windows>(config, std::move(post));
}

}  // namespace platform::win32

#endif
