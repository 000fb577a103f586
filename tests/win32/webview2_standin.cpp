// The tests' stand-in for WebView2Loader.dll: CreateCoreWebView2EnvironmentWithOptions and the
// web view's interfaces that the settings window uses, playing the page. Once the window navigates
// it fetches the files its calls name through the window's resource handler, then sends the
// messages of its call file through the message channel with the key of the script the window put
// into the page, and records what happens, one line each, in the file OMBRIX_TEST_WEBVIEW_LOG names:
//   data <folder>            the user data folder the window asked for
//   filter <uri>             the resource filter
//   fetch <path> <status> <headers> <bytes>   (the body beside the log as <log>.<file name>)
//   navigate <uri>
//   answer <json>            each PostWebMessageAsJson
//   bounds <w>x<h>, focus, closed, released <object>
// Every completion handler is called later from the calling thread's message loop, as the real
// runtime does. The call file (OMBRIX_TEST_WEBVIEW_CALLS) holds one JSON object a line:
//   {"fetch": "index.html"}
//   {"id": "a", "command": "cmd_get_config", "args": {}}   (optional: "key", "source", "pad": N
//                                                          bytes added to args, "repeat": N)
//   {"raw": "text"}                                        sent as it is
#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview2_stubs.h"

namespace {

// Converts in two passes: the first call gets the length, the second fills the buffer. Empty input
// returns early, because a zero length makes MultiByteToWideChar fail.
std::wstring wide(const std::string& s) {
  if (s.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of wide: the same two passes, and the same early return for empty input.
std::string utf8(const std::wstring& s) {
  if (s.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  // An unset variable, or a value of 4096 characters or more, gives an empty string. write_file
  // treats an empty path as "write nothing".
  return n > 0 && n < 4096 ? std::wstring(buf, n) : L"";
}

void write_file(const std::wstring& path, const std::string& bytes, const wchar_t* mode) {
  if (path.empty()) return;
  FILE* f = _wfopen(path.c_str(), mode);
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Each record opens, appends and closes the log, so every line is on disk as soon as the call
// returns.
void record(const std::string& line) { write_file(env(L"OMBRIX_TEST_WEBVIEW_LOG"), line + "\n", L"ab"); }

// Caller-freed WebView2 strings come from CoTaskMemAlloc. The copy includes the terminator: "GET"
// takes 4 wide characters. A failed allocation yields null, which the getters turn into
// E_OUTOFMEMORY.
LPWSTR co_text(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return out;
}

// Work for the calling thread's loop, through a message-only window of ours.
std::deque<std::function<void()>>& jobs() {
  // One queue for the whole DLL, in first-in-first-out order, so jobs run in the order later() was
  // called.
  static std::deque<std::function<void()>> queue;
  return queue;
}
HWND job_window() {
  // The message-only window is created once, on first use, on the thread making that first call.
  // Its messages, and so its jobs, are dispatched by that thread's message loop.
  static HWND window = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      // One WM_APP is posted per job, and each message runs exactly one job from the front. The
      // job is moved out and popped before it runs, so it can call later() itself without touching
      // the element being run.
      if (message == WM_APP) {
        if (jobs().empty()) return 0;
        auto job = std::move(jobs().front());
        jobs().pop_front();
        job();
        return 0;
      }
      return DefWindowProcW(hwnd, message, wparam, lparam);
    };
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"OmbrixWebView2StandIn";
    RegisterClassW(&c);
    return CreateWindowW(L"OmbrixWebView2StandIn", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
  }();
  return window;
}
// The job never runs inside the current call. It runs only once the loop dispatches the posted
// message, after every job queued before it.
void later(std::function<void()> job) {
  jobs().push_back(std::move(job));
  PostMessageW(job_window(), WM_APP, 0, 0);
}

// IUnknown for one interface; `name` is recorded as "released <name>" when the last reference goes.
template <class Base, const IID& kIid>
class Object : public Base {
 public:
  // A null name means the object's release is not recorded.
  explicit Object(const char* name = nullptr) : name_(name) {}
  virtual ~Object() {
    if (name_) record(std::string("released ") + name_);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Only IUnknown and the single kIid are answered; every other interface gets E_NOINTERFACE.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = static_cast<Base*>(this);
      this->AddRef();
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

 private:
  const char* name_;
  std::atomic<ULONG> refs_{1};
};

// Releases the pointer and nulls it. A second call, such as Close followed by the destructor, then
// releases nothing.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Fetch URIs are built as this origin followed by the file name. Messages without a "source" claim
// to come from this origin's index.html.
const std::wstring kOrigin = L"https://ombrix.invalid/";

class Request final : public Object<ICoreWebView2WebResourceRequestStub, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = co_text(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return (*method = co_text(L"GET")) ? S_OK : E_OUTOFMEMORY; }

 private:
  std::wstring uri_;
};

class Response final : public Object<ICoreWebView2WebResourceResponseStub, IID_ICoreWebView2WebResourceResponse> {
 public:
  // The stream gets its own reference, given back in the destructor. The stream may be null.
  Response(IStream* content, int status, std::wstring headers) : content_(content), status_(status), headers_(std::move(headers)) {
    if (content_) content_->AddRef();
  }
  ~Response() override { release(content_); }
  // With no stream, this returns null and still succeeds. fetch checks for that case.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = content_;
    if (content_) content_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override { return *status = status_, S_OK; }
  const std::wstring& headers() const { return headers_; }

 private:
  IStream* content_;
  int status_;
  std::wstring headers_;
};

class ResourceArgs final
    : public Object<ICoreWebView2WebResourceRequestedEventArgsStub, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Owns its request from construction, and owns whatever response the handler puts on it.
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    release(request_);
    release(response_);
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    *request = request_;
    request_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    *response = response_;
    if (response_) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The new response gets its reference before the old one is released. Putting the same
    // response twice therefore never lets its count reach zero in between.
    if (response) response->AddRef();
    release(response_);
    response_ = response;
    return S_OK;
  }
  // A borrowed pointer with no added reference, valid only while these args live.
  ICoreWebView2WebResourceResponse* response() const { return response_; }

 private:
  Request* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
};

class MessageArgs final
    : public Object<ICoreWebView2WebMessageReceivedEventArgsStub, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return (*source = co_text(source_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    return (*text = co_text(text_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    // Returns the text as a JSON string literal: the text abc comes back as "abc" with its quotes.
    return (*json = co_text(wide(nlohmann::json(utf8(text_)).dump()))) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring source_, text_;
};

class WebView final : public Object<ICoreWebView2Stub, IID_ICoreWebView2> {
 public:
  WebView() : Object("webview") {}
  // The handlers are given back both here and by Controller::Close, whichever comes first.
  ~WebView() override { drop_handlers(); }

  void drop_handlers() {
    release(resources_);
    release(messages_);
    release(navigation_);
    release(new_window_);
  }

  // Only records the filter; requests are not matched against it.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    record("filter " + utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return keep(resources_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(messages_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(navigation_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(new_window_, handler, token);
  }
  // The script is kept for page_key and for the check in play. Its completion handler gets its own
  // reference for the job and is called later with id "1".
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    script_ = utf8(script);
    if (handler) handler->AddRef();
    later([handler] {
      if (!handler) return;
      handler->Invoke(S_OK, L"1");
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record("navigate " + utf8(uri));
    // The reference keeps the web view alive until play runs, even if the controller closes first.
    AddRef();
    later([this] {
      play();
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record("answer " + utf8(json));
    return S_OK;
  }

  // A plain pointer with no reference counting.
  ICoreWebView2Environment* environment = nullptr;  // not held

 private:
  template <class H>
  static HRESULT keep(H*& slot, H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    release(slot);
    slot = handler;
    token->value = 1;
    return S_OK;
  }

  // The key as the page has it: `var KEY = "…";` in the script the window put into it.
  std::string page_key() const {
    // For the script `var KEY = "ab12";`, from points just past the opening quote and the next
    // quote ends the key, giving ab12. Without the marker the key is empty; without a closing
    // quote, the key is the rest of the script.
    const std::string marker = "var KEY = \"";
    const size_t at = script_.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return script_.substr(from, script_.find('"', from) - from);
  }

  void fetch(const std::string& file) {
    // The window's handler is called at once with new args and is expected to put a response on
    // them.
    if (!resources_) return record("fetch " + file + " no handler");
    auto* args = new ResourceArgs(kOrigin + wide(file));
    resources_->Invoke(this, args);
    // The cast relies on the response having come from Environment::CreateWebResourceResponse.
    auto* response = static_cast<Response*>(args->response());
    if (!response) {
      record("fetch " + file + " no response");
      args->Release();
      return;
    }
    int status = 0;
    response->get_StatusCode(&status);
    IStream* content = nullptr;
    response->get_Content(&content);
    std::string body;
    // The stream is read in 64 KiB chunks until a read fails or returns no bytes.
    if (content) {
      char buf[65536];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
      content->Release();
    }
    std::wstring name = wide(file);
    // Slashes, backslashes and question marks become underscores, so "a/b.js?v=1" is saved beside
    // the log as <log>.a_b.js_v=1.
    for (auto& c : name)
      if (c == L'/' || c == L'\\' || c == L'?') c = L'_';
    write_file(env(L"OMBRIX_TEST_WEBVIEW_LOG") + L"." + name, body, L"wb");
    record("fetch " + file + " " + std::to_string(status) + " " + utf8(response->headers()) + " " +
           std::to_string(body.size()));
    args->Release();
  }

  void send(const std::wstring& source, const std::string& text) {
    if (!messages_) return record("send: no handler");
    auto* args = new MessageArgs(source, wide(text));
    messages_->Invoke(this, args);
    args->Release();
  }

  // The page: the call file's lines one after another, each from the loop.
  void play() {
    // Records whether the script the window injected contains __OMBRIX__.
    record(script_.find("__OMBRIX__") != std::string::npos ? "script has __OMBRIX__" : "script without __OMBRIX__");
    // A missing call file leaves the text empty, so only "page done" is recorded.
    FILE* f = _wfopen(env(L"OMBRIX_TEST_WEBVIEW_CALLS").c_str(), L"rb");
    std::string text;
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    size_t start = 0;
    // Splits the text on newlines, and a final line without one is still taken. Lines that do not
    // parse to a JSON object, blank ones included, are skipped.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const nlohmann::json step = nlohmann::json::parse(line, nullptr, false);
      if (!step.is_object()) continue;
      // Each step becomes its own job holding its own reference, so the steps run one per loop
      // turn, in file order, after anything already queued.
      AddRef();
      later([this, step] {
        play_step(step);
        Release();
      });
    }
    // Queued after every step, so "page done" follows the lines the steps record.
    AddRef();
    later([this] {
      record("page done");
      Release();
    });
  }

  void play_step(const nlohmann::json& step) {
    // A step is a fetch first, then raw text, then a command; the first key found decides.
    if (step.contains("fetch")) return fetch(step["fetch"].get<std::string>());
    const std::wstring source = wide(step.value("source", utf8(kOrigin) + "index.html"));
    if (step.contains("raw")) return send(source, step["raw"].get<std::string>());
    nlohmann::json args = step.value("args", nlohmann::json::object());
    // "pad": 3 sets args.pad to "xxx".
    if (step.contains("pad")) args["pad"] = std::string(step["pad"].get<size_t>(), 'x');
    const int repeat = step.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      // With "repeat": 3 and id "a", the ids become a-0, a-1 and a-2; a single send keeps "a".
      // args goes in as its dumped string, not as an object. Without "key", the page's own key is
      // used.
      nlohmann::json message = {{"id", repeat == 1 ? step.value("id", "") : step.value("id", "") + "-" + std::to_string(i)},
                                {"command", step.value("command", "")},
                                {"args", args.dump()},
                                {"key", step.value("key", page_key())}};
      send(source, message.dump());
    }
  }

  std::string script_;
  ICoreWebView2WebResourceRequestedEventHandler* resources_ = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* messages_ = nullptr;
  ICoreWebView2NavigationStartingEventHandler* navigation_ = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* new_window_ = nullptr;
};

class Controller final : public Object<ICoreWebView2ControllerStub, IID_ICoreWebView2Controller> {
 public:
  // The web view exists from construction, so get_CoreWebView2 succeeds until Close.
  Controller() : Object("controller"), webview_(new WebView) {}
  ~Controller() override { release(webview_); }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    if (!webview_) return E_FAIL;
    *webview = webview_;
    webview_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    record("bounds " + std::to_string(bounds.right - bounds.left) + "x" + std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    record("focus");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("closed");
    // The handlers are dropped first because queued jobs may still hold the web view after this
    // release. Once dropped, their steps record "no handler" instead of calling into the window.
    if (webview_) webview_->drop_handlers();
    release(webview_);
    return S_OK;
  }

 private:
  WebView* webview_;
};

class Environment final : public Object<ICoreWebView2EnvironmentStub, IID_ICoreWebView2Environment> {
 public:
  Environment() : Object("environment") {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Fails at once on a missing handler or a parent that is not a window. Otherwise the
    // controller is delivered later.
    if (!handler || !IsWindow(parent)) return E_INVALIDARG;
    handler->AddRef();
    later([handler] {
      auto* controller = new Controller;
      handler->Invoke(S_OK, controller);
      // The initial reference is given back after Invoke, so the controller lives on only if the
      // handler kept one.
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    *response = new Response(content, status, headers ? headers : L"");
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // The requested folder is recorded before the environment exists.
  record("data " + utf8(data_folder ? data_folder : L""));
  handler->AddRef();
  later([handler] {
    auto* environment = new Environment;
    handler->Invoke(S_OK, environment);
    // As with the controller, the environment survives Invoke only if the handler added its own
    // reference.
    environment->Release();
    handler->Release();
  });
  return S_OK;
}
