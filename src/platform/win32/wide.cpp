// UTF-8 / UTF-16 conversions, the system's error texts and the user-only access list of the Win32
// backend.
#include "platform/win32/wide.h"

#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace platform::win32 {

// Converts through base/text's UTF-16 and copies each 16-bit unit into a wchar_t, which is 16 bits
// on Windows, so no unit changes.
std::wstring to_wide(std::string_view utf8) {
  const std::u16string utf16 = to_utf16(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string from_wide(std::wstring_view wide) { return from_utf16(std::u16string(wide.begin(), wide.end())); }

// FormatMessageW allocates the buffer itself, so it is freed with LocalFree; the system's texts
// end in a line break, which is trimmed off.
std::string system_message(DWORD code) {
  wchar_t* raw = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  std::wstring text = n && raw ? std::wstring(raw, n) : std::wstring();
  LocalFree(raw);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  // Some codes (Winsock's among them) have no text on every system.
  return text.empty() ? "Unknown error" : from_wide(text);
}

// The cast through uint32_t prints a failing, negative HRESULT as its own eight hex digits, with
// no sign extension.
std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(result)));
  return system_message(static_cast<DWORD>(result)) + " (" + code + ")";
}

namespace {

// The descriptor points into `acl`, so an instance must not move; the only one is a function-local
// static.
struct UserOnly {
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool ok = false;
};

// The current user's SID, copied out of the process token.
std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // The first call, with no buffer, only reports the size needed; its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.resize(GetLengthSid(user));
    if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), user)) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

// Built once, whichever thread asks first; after any failure `ok` stays false, so every later call
// returns nullptr and nothing is retried.
UserOnly* user_only() {
  static std::once_flag once;
  static UserOnly state;
  static std::vector<unsigned char> sid;
  std::call_once(once, [] {
    sid = current_user_sid();
    if (sid.empty()) return;
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid.data());
    state.acl.resize(size);
    auto* acl = reinterpret_cast<ACL*>(state.acl.data());
    // A single entry gives the current user full access, inherited by files and subfolders; the
    // protected flag keeps the parent's entries out, so no one else is listed.
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                               sid.data()) ||
        !InitializeSecurityDescriptor(&state.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&state.descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&state.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return;
    state.attributes.nLength = sizeof state.attributes;
    state.attributes.lpSecurityDescriptor = &state.descriptor;
    state.attributes.bInheritHandle = FALSE;
    state.ok = true;
  });
  return state.ok ? &state : nullptr;
}

}  // namespace

SECURITY_ATTRIBUTES* user_only_security() {
  UserOnly* state = user_only();
  return state ? &state->attributes : nullptr;
}

// Failures are ignored, and nothing changes when the list could not be built.
void make_user_only(const std::filesystem::path& path) {
  UserOnly* state = user_only();
  if (!state) return;
  // A copy, because SetNamedSecurityInfoW takes a non-const string.
  std::wstring name = path.native();
  (void)SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              reinterpret_cast<ACL*>(state->acl.data()), nullptr);
}

}  // namespace platform::win32
