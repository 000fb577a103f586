// The service's registrations on Windows: values of the current user's registry (REG_SZ, written
// as UTF-16 with their terminating NUL).
#include "platform/registrations.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/win32/wide.h"

namespace platform {

// Windows file systems compare names without regard to letter case; only ASCII letters are folded
// here, which is what a path the service wrote and a path read back from the registry differ in.
bool same_path_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

namespace {

using win32::from_wide;
using win32::to_wide;

constexpr long kRegInvalidData = ERROR_INVALID_DATA;
// A value of ours is a path or a short name; anything far longer is not one.
constexpr DWORD kMaxValueBytes = 64 * 1024;

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // Opens `path` under HKEY_CURRENT_USER; with `create`, makes it and its parents when missing.
  long open(std::string_view path, REGSAM access, bool create) {
    const std::wstring wide = to_wide(path);
    if (create)
      return RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                             &key_, nullptr);
    return RegOpenKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, access, &key_);
  }
  long set(std::string_view name, std::string_view text) {
    const std::wstring wide_name = to_wide(name);
    const std::wstring data = to_wide(text);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with its NUL
    return RegSetValueExW(key_, name.empty() ? nullptr : wide_name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  }
  // A REG_SZ value as UTF-8; 2 when it is not there, ERROR_INVALID_DATA when it is of another type.
  long get(std::string_view name, std::string& text) {
    const std::wstring wide_name = to_wide(name);
    const wchar_t* value_name = name.empty() ? nullptr : wide_name.c_str();
    DWORD type = 0, bytes = 0;
    long status = RegQueryValueExW(key_, value_name, nullptr, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return kRegInvalidData;
    if (bytes > kMaxValueBytes) return kRegInvalidData;
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
    status = RegQueryValueExW(key_, value_name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (status != ERROR_SUCCESS) return status;
    std::wstring_view view(data.data(), bytes / sizeof(wchar_t));
    while (!view.empty() && view.back() == L'\0') view.remove_suffix(1);
    text = from_wide(view);
    return kRegSuccess;
  }
  long remove(std::string_view name) {
    const std::wstring wide_name = to_wide(name);
    return RegDeleteValueW(key_, wide_name.c_str());
  }

 private:
  HKEY key_ = nullptr;
};

long read_value(std::string_view key_path, std::string_view name, std::string& text) {
  Key key;
  if (long status = key.open(key_path, KEY_QUERY_VALUE, false)) return status;
  return key.get(name, text);
}

class RegistryRegistrations final : public Registrations {
 public:
  long check_native_host(Browser browser, const std::filesystem::path& manifest) override {
    std::string value;
    if (long status = read_value(native_host_key(browser), "", value)) return status;
    return same_path_text(value, path_utf8(manifest)) ? kRegSuccess : kRegNotFound;
  }

  long write_native_host(Browser browser, const std::filesystem::path& manifest) override {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(manifest, ec);
    Key key;
    if (long status = key.open(native_host_key(browser), KEY_SET_VALUE, true)) return status;
    return key.set("", path_utf8(ec ? manifest : target));
  }

  // A value of that name of any type counts: only a text one has a command to give.
  long read_autostart(std::string& command) override {
    const long status = read_value(kRunKey, kRunValueName, command);
    if (status != kRegInvalidData) return status;
    command.clear();
    return kRegSuccess;
  }

  long write_autostart(std::string_view command) override {
    Key key;
    if (long status = key.open(kRunKey, KEY_SET_VALUE, false)) return status;
    return key.set(kRunValueName, command);
  }

  long remove_autostart() override {
    Key key;
    if (long status = key.open(kRunKey, KEY_SET_VALUE, false)) return status;
    return key.remove(kRunValueName);
  }

  ToastIdentityStatus write_toast_identity(std::string_view display_name,
                                           const std::optional<std::string>& icon_uri) override {
    ToastIdentityStatus status;
    Key key;
    status.key = key.open(kToastIdentityKey, KEY_WRITE, true);
    if (status.key != kRegSuccess) return status;
    status.display_name = key.set("DisplayName", display_name);
    if (icon_uri) status.icon = key.set("IconUri", *icon_uri);
    return status;
  }

  long read_toast_display_name(std::string& name) override {
    return read_value(kToastIdentityKey, "DisplayName", name);
  }
};

}  // namespace

std::shared_ptr<Registrations> current_user_registrations(ProgramIdentity) { return std::make_shared<RegistryRegistrations>(); }

}  // namespace platform
