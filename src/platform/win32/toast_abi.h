// The WinRT interfaces the toasts call (Windows.UI.Notifications, Windows.Data.Xml.Dom), declared by
// hand: MinGW-w64 has no headers for them. Ids and method order are those of the Windows SDK's ABI
// headers, which tools/check-winrt-abi.py compares them with when the build has the SDK. Types the
// toasts never call are plain IInspectable pointers.
#pragma once

#include <windows.h>
#include <eventtoken.h>
#include <inspectable.h>

namespace platform::win32::abi {

// Runtime class names, passed as HSTRINGs to RoGetActivationFactory and RoActivateInstance by the
// toast code.
inline constexpr wchar_t kToastNotificationManagerClass[] = L"Windows.UI.Notifications.ToastNotificationManager";
inline constexpr wchar_t kToastNotificationClass[] = L"Windows.UI.Notifications.ToastNotification";
inline constexpr wchar_t kXmlDocumentClass[] = L"Windows.Data.Xml.Dom.XmlDocument";

// Enums without enumerators give only an int-sized type for the ABI slots. A value of either type
// is converted from an int.
enum ToastTemplateType : int {};
enum NotificationSetting : int {};

// Each method fills the next vtable slot after IInspectable's six. Adding, dropping or reordering
// a line shifts every later slot, so a call would land in a different method. The toast code only
// hands this interface to CreateToastNotification.
struct IXmlDocument : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Doctype(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Implementation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentElement(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateElement(HSTRING tag_name, IInspectable** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDocumentFragment(IInspectable** fragment) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTextNode(HSTRING data, IInspectable** node) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateComment(HSTRING data, IInspectable** comment) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateProcessingInstruction(HSTRING target, HSTRING data,
                                                                IInspectable** instruction) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAttribute(HSTRING name, IInspectable** attribute) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateEntityReference(HSTRING name, IInspectable** reference) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElementsByTagName(HSTRING tag_name, IInspectable** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCDataSection(HSTRING data, IInspectable** section) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentUri(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAttributeNS(IInspectable* namespace_uri, HSTRING name,
                                                      IInspectable** attribute) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateElementNS(IInspectable* namespace_uri, HSTRING name,
                                                    IInspectable** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElementById(HSTRING element_id, IInspectable** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ImportNode(IInspectable* node, boolean deep, IInspectable** imported) = 0;
};

// Obtained by QueryInterface on the same XmlDocument instance as IXmlDocument. LoadXml parses the
// toast text into it, and a parse error comes back as a failed HRESULT.
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

// Event handlers are declared as IInspectable, since the toasts never subscribe. The registration
// token type comes from eventtoken.h.
struct IToastNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IInspectable* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IInspectable* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IInspectable* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

// Fetched with RoGetActivationFactory for kToastNotificationClass. The caller treats a success
// without an object as E_POINTER.
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};

// Of these slots only Show is called. It returns once the notifier has taken the toast, not when
// the toast appears.
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** result) = 0;
};

// The manager's static methods, reached through its activation factory. CreateToastNotifierWithId
// takes the application id as an HSTRING.
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING app_id, IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(ToastTemplateType type, IXmlDocument** result) = 0;
};

}  // namespace platform::win32::abi

// The MinGW macro binds each interface id to its type, so __uuidof, ComPtr::As and
// RoGetActivationFactory ask for that id. An id that does not match the one the system registers
// makes the request fail.
__CRT_UUID_DECL(platform::win32::abi::IXmlDocument, 0xf7f3a506, 0x1e87, 0x42d6, 0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94)
__CRT_UUID_DECL(platform::win32::abi::IXmlDocumentIO, 0x6cd0e74e, 0xee65, 0x4489, 0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37)
__CRT_UUID_DECL(platform::win32::abi::IToastNotification, 0x997e2675, 0x059e, 0x4e60, 0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80)
__CRT_UUID_DECL(platform::win32::abi::IToastNotificationFactory, 0x04124b20, 0x82c6, 0x4229, 0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53)
__CRT_UUID_DECL(platform::win32::abi::IToastNotifier, 0x75927b93, 0x03f3, 0x41ec, 0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7)
__CRT_UUID_DECL(platform::win32::abi::IToastNotificationManagerStatics, 0x50ac103f, 0xd235, 0x4598, 0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4)
