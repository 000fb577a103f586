// Toasts of the Win32 backend: WinRT toast notifications (an XmlDocument loaded with the toast's
// XML, a ToastNotification made from it, shown by the toast notifier of the application id), sent
// by the sink's notification thread.
#include "platform/win32/toasts.h"

#include <roapi.h>
#include <shobjidl.h>
#include <winstring.h>
#include <wrl/client.h>

#include <optional>

#include "platform/registrations.h"
#include "platform/toast_thread.h"
#include "platform/win32/toast_abi.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

using Microsoft::WRL::ComPtr;

namespace {

// Toasts waiting for the thread; each is shown in a few milliseconds.
constexpr size_t kQueueCapacity = 32;

// An HSTRING holding a copy of the text, for the length of a call.
class HString {
 public:
  explicit HString(std::wstring_view text)
      : status_(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &value_)) {}
  ~HString() {
    if (value_) WindowsDeleteString(value_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return value_; }
  HRESULT status() const { return status_; }

 private:
  HSTRING value_ = nullptr;
  HRESULT status_;
};

// The error of a failed step: what was called and the system's text with its code.
std::string step_failed(std::string_view step, HRESULT result) {
  return std::string(step) + ": " + hresult_text(result);
}

std::string class_step(std::string_view call, const wchar_t* class_name) {
  return std::string(call) + "(" + from_wide(class_name) + ")";
}

template <class Interface>
std::optional<std::string> get_factory(const wchar_t* class_name, ComPtr<Interface>& factory) {
  const HString name(class_name);
  if (FAILED(name.status())) return step_failed("WindowsCreateString", name.status());
  const HRESULT result = RoGetActivationFactory(name.get(), __uuidof(Interface), &factory);
  if (FAILED(result)) return step_failed(class_step("RoGetActivationFactory", class_name), result);
  if (!factory) return step_failed(class_step("RoGetActivationFactory", class_name), E_POINTER);
  return std::nullopt;
}

// Shows one toast; nullopt when the notifier took it.
std::optional<std::string> show(const std::string& app_id, const std::string& heading, const std::string& body) {
  ComPtr<abi::IToastNotificationManagerStatics> manager;
  if (auto error = get_factory(abi::kToastNotificationManagerClass, manager)) return error;
  const HString id(to_wide(app_id));
  if (FAILED(id.status())) return step_failed("WindowsCreateString", id.status());
  ComPtr<abi::IToastNotifier> notifier;
  HRESULT result = manager->CreateToastNotifierWithId(id.get(), &notifier);
  if (SUCCEEDED(result) && !notifier) result = E_POINTER;
  if (FAILED(result)) return step_failed("CreateToastNotifierWithId", result);

  const HString document_class(abi::kXmlDocumentClass);
  if (FAILED(document_class.status())) return step_failed("WindowsCreateString", document_class.status());
  ComPtr<IInspectable> instance;
  result = RoActivateInstance(document_class.get(), &instance);
  if (SUCCEEDED(result) && !instance) result = E_POINTER;
  if (FAILED(result)) return step_failed(class_step("RoActivateInstance", abi::kXmlDocumentClass), result);
  ComPtr<abi::IXmlDocumentIO> loader;
  ComPtr<abi::IXmlDocument> document;
  result = instance.As(&loader);
  if (SUCCEEDED(result)) result = instance.As(&document);
  if (FAILED(result)) return step_failed("QueryInterface(IXmlDocument)", result);
  const HString xml(toast_xml(heading, body));
  if (FAILED(xml.status())) return step_failed("WindowsCreateString", xml.status());
  result = loader->LoadXml(xml.get());
  if (FAILED(result)) return step_failed("LoadXml", result);

  ComPtr<abi::IToastNotificationFactory> toasts;
  if (auto error = get_factory(abi::kToastNotificationClass, toasts)) return error;
  ComPtr<abi::IToastNotification> toast;
  result = toasts->CreateToastNotification(document.Get(), &toast);
  if (SUCCEEDED(result) && !toast) result = E_POINTER;
  if (FAILED(result)) return step_failed("CreateToastNotification", result);
  result = notifier->Show(toast.Get());
  if (FAILED(result)) return step_failed("Show", result);
  return std::nullopt;
}

// The notification thread's runtime: its own apartment, the multithreaded one, which needs no
// message loop, for as long as it runs.
SendToast open_toasts() {
  const HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    return [error = step_failed("RoInitialize", init)](const std::string&, const std::string&, const std::string&) {
      return std::optional<std::string>(error);
    };
  }
  return &show;
}

ToastThread& toast_thread() {
  static ToastThread* thread = new ToastThread("notify", kQueueCapacity, &open_toasts);  // runs to the end
  return *thread;
}

// Appends the text with XML's five special characters as entities, and what XML 1.0 cannot carry
// as U+FFFD.
void append_escaped(std::wstring& out, std::string_view text) {
  for (const wchar_t c : to_wide(text)) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      default:
        if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE || c == 0xFFFF)
          out += L'\xFFFD';
        else
          out += c;
    }
  }
}

}  // namespace

std::wstring toast_xml(std::string_view heading, std::string_view body) {
  std::wstring xml = L"<toast><visual><binding template=\"ToastGeneric\"><text>";
  append_escaped(xml, heading);
  xml += L"</text><text>";
  append_escaped(xml, body);
  xml += L"</text></binding></visual></toast>";
  return xml;
}

std::shared_ptr<ToastSink> make_toast_sink(PanicHandler report_panic) {
  // The taskbar and the toasts then know the process as the application it registers. Without
  // it the notifier of the application id still shows the toasts.
  (void)SetCurrentProcessExplicitAppUserModelID(to_wide(kToastAppId).c_str());
  toast_thread().start();
  return toast_thread().sink(std::move(report_panic));
}

}  // namespace platform::win32
