// A stand-in for the WinRT classes the toasts use (ToastNotificationManager, ToastNotification,
// XmlDocument), a DLL that the tests register in the Wine prefix as those classes' DllPath: each
// toast shown is appended to the file named by OMBRIX_TOAST_RECORD as one JSON line holding the
// notifier's application id and the XML the document was loaded with.
#include <windows.h>
#include <activation.h>
#include <winstring.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win32/toast_abi.h"

namespace {

namespace abi = platform::win32::abi;

// Converts in two passes: the first call, with no output buffer, returns the byte count n, and the
// second fills a string of exactly n bytes. An empty view gives n = 0 and so an empty string.
std::string utf8(std::wstring_view wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WindowsGetStringRawBuffer gives a pointer and a length. When the pointer is null, an empty
// literal is used instead, so the constructor never reads through null and the result is an empty
// string.
std::wstring text_of(HSTRING string) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(string, &length);
  return std::wstring(raw ? raw : L"", length);
}

// Reference counting and IInspectable for an object whose first interface is `First`, answering
// QueryInterface for each of `Interfaces`.
template <class First, class... Rest>
class Object : public First, public Rest... {
 public:
  // The destructor is virtual so that the delete in Release destroys the most derived class. That
  // is how ToastNotification's destructor gets to release the document it holds.
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown, IInspectable and First all give the same First pointer, so one object has one
    // identity for those three. Any other IID is tried against each type in Rest by the fold. For
    // example, asking an XmlDocument for IXmlDocumentIO yields its IXmlDocumentIO base.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == __uuidof(First)) {
      *out = static_cast<First*>(this);
    } else {
      ((iid == __uuidof(Rest) ? (void)(*out = static_cast<Rest*>(this)) : (void)0), ...);
    }
    // With no match, the call fails and *out stays null. On success the caller is handed its own
    // added reference.
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented count is kept in a local before `delete this`, because refs_ no longer
    // exists once the object is deleted.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Reports an empty interface list with success rather than failing.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count) *count = 0;
    if (iids) *iids = nullptr;
    return S_OK;
  }
  // No runtime class name is given: the output is nulled and the call returns E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    if (name) *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level) *level = BaseTrust;
    return S_OK;
  }

 private:
  // Starts at one, so the factories below can hand the result of `new` straight to the caller as
  // the caller's reference, without an AddRef.
  std::atomic<ULONG> refs_{1};
};

// Keeps only the text given to LoadXml, for ToastNotifier::Show to record. Every other member
// fails.
class XmlDocument final : public Object<abi::IXmlDocument, abi::IXmlDocumentIO> {
 public:
  const std::wstring& xml() const { return xml_; }

  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override {
    // Each load replaces the earlier text. Nothing is parsed, so any string is kept and later
    // recorded exactly as it was given.
    xml_ = text_of(xml);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING, IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable*, IInspectable**) override { return E_NOTIMPL; }

  // All the DOM members fail with E_NOTIMPL, so building a toast through elements rather than
  // LoadXml gets an error here.
  HRESULT STDMETHODCALLTYPE get_Doctype(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Implementation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentElement(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateElement(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateDocumentFragment(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateTextNode(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateComment(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateProcessingInstruction(HSTRING, HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateAttribute(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateEntityReference(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetElementsByTagName(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCDataSection(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentUri(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateAttributeNS(IInspectable*, HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateElementNS(IInspectable*, HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetElementById(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ImportNode(IInspectable*, boolean, IInspectable**) override { return E_NOTIMPL; }

 private:
  // The UTF-16 text of the last LoadXml. It is empty until the first load.
  std::wstring xml_;
};

class ToastNotification final : public Object<abi::IToastNotification> {
 public:
  // Takes its own reference on the document and gives it back in the destructor, so the document
  // outlives the caller's reference. content must be non-null; CreateToastNotification checks this
  // before constructing.
  explicit ToastNotification(XmlDocument* content) : content_(content) { content_->AddRef(); }
  ~ToastNotification() override { content_->Release(); }
  XmlDocument* content() const { return content_; }

  // Returns the same document, with a reference added that the caller must release.
  HRESULT STDMETHODCALLTYPE get_Content(abi::IXmlDocument** value) override {
    if (!value) return E_POINTER;
    content_->AddRef();
    *value = content_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Dismissed(IInspectable*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Activated(IInspectable*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Failed(IInspectable*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  XmlDocument* content_;
};

class ToastNotifier final : public Object<abi::IToastNotifier> {
 public:
  // The id given to CreateToastNotifierWithId. It is written with every toast this notifier shows.
  explicit ToastNotifier(std::wstring app_id) : app_id_(std::move(app_id)) {}

  // Only toasts made by this DLL come here (the stand-in is the only ToastNotification class).
  HRESULT STDMETHODCALLTYPE Show(abi::IToastNotification* notification) override {
    if (!notification) return E_POINTER;
    const auto* toast = static_cast<ToastNotification*>(notification);
    wchar_t path[MAX_PATH];
    // GetEnvironmentVariableW returns 0 when the variable is unset, and the needed size (at least
    // MAX_PATH) when the path does not fit. Both cases fail with E_FAIL, so a truncated path is
    // never opened.
    const DWORD n = GetEnvironmentVariableW(L"OMBRIX_TOAST_RECORD", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    // The line is one JSON object with the id and XML converted to UTF-8. dump escapes control
    // characters, so a toast text holding a newline still takes a single line of the record.
    const std::string line =
        nlohmann::json{{"appId", utf8(app_id_)}, {"xml", utf8(toast->content()->xml())}}.dump() + "\n";
    // Append mode puts each toast after the earlier ones. Binary mode keeps the "\n" from being
    // written as CRLF.
    FILE* file = _wfopen(path, L"ab");
    if (!file) return E_FAIL;
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // fclose runs whether or not the write was complete. S_OK needs both a full write and a
    // successful close.
    return std::fclose(file) == 0 && written ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Hide(abi::IToastNotification*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Setting(abi::NotificationSetting*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable**) override { return E_NOTIMPL; }

 private:
  std::wstring app_id_;
};

// The factory for the manager class. Because Object answers for Rest, the caller can query it for
// the statics interface.
class ManagerFactory final : public Object<IActivationFactory, abi::IToastNotificationManagerStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotifier(abi::IToastNotifier**) override { return E_NOTIMPL; }
  // Only this variant makes a notifier. It is returned carrying its initial reference, and the app
  // id is copied out of the HSTRING.
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING app_id, abi::IToastNotifier** result) override {
    if (!result) return E_POINTER;
    *result = new ToastNotifier(text_of(app_id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTemplateContent(abi::ToastTemplateType, abi::IXmlDocument**) override {
    return E_NOTIMPL;
  }
};

class ToastFactory final : public Object<IActivationFactory, abi::IToastNotificationFactory> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotification(abi::IXmlDocument* content,
                                                    abi::IToastNotification** value) override {
    if (!content || !value) return E_POINTER;
    *value = new ToastNotification(static_cast<XmlDocument*>(content));
    return S_OK;
  }
};

class DocumentFactory final : public Object<IActivationFactory> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (!instance) return E_POINTER;
    *instance = static_cast<abi::IXmlDocument*>(new XmlDocument());
    return S_OK;
  }
};

}  // namespace

// Each call makes a new factory for the exactly matching class name, carrying one reference for
// the caller. Any other name gets CLASS_E_CLASSNOTAVAILABLE, with *factory set to null.
extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING class_id,
                                                                        IActivationFactory** factory) {
  if (!factory) return E_POINTER;
  const std::wstring name = text_of(class_id);
  if (name == abi::kToastNotificationManagerClass)
    *factory = new ManagerFactory();
  else if (name == abi::kToastNotificationClass)
    *factory = new ToastFactory();
  else if (name == abi::kXmlDocumentClass)
    *factory = new DocumentFactory();
  else
    return (*factory = nullptr), CLASS_E_CLASSNOTAVAILABLE;
  return S_OK;
}

// Answering S_FALSE keeps the DLL loaded whenever the runtime asks, so the code behind objects it
// has handed out stays in place.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
