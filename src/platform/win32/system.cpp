// Win32 backend of platform/system.h: environment, folders, files read and written safely.
#include "platform/system.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/backend.h"
#include "platform/temp_files.h"
#include "platform/win32/tray_icons.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::from_wide;
using win32::to_wide;

namespace {

std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n);
  }
}

// UTF-8 of a UTF-16 text that holds no unpaired surrogate.
std::optional<std::string> valid_utf8(const std::wstring& wide) {
  std::string utf8 = from_wide(wide);
  if (to_wide(utf8) != wide) return std::nullopt;
  return utf8;
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) out = std::filesystem::path(raw);
  CoTaskMemFree(raw);
  return out;
}

// The variable when it is set (nullopt when it is not valid text), else the known folder.
std::optional<std::filesystem::path> app_data_dir(const wchar_t* variable, REFKNOWNFOLDERID id) {
  if (auto value = wide_env(variable)) {
    if (!valid_utf8(*value)) return std::nullopt;
    return std::filesystem::path(*value);
  }
  return known_folder(id);
}

HANDLE handle_of(AppendFile file) { return reinterpret_cast<HANDLE>(file.handle); }

// Writes all bytes at the end of the file as it is at each write (also for a handle with write
// access, where the file position would otherwise decide).
bool write_all_at_end(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, &at_end)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Opens `path` and keeps it only when it is a regular file on disk (not a folder, a device, a pipe
// or, with `follow_link` false, a link). The handle, or INVALID_HANDLE_VALUE with *error set.
HANDLE open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition, bool follow_link,
                    DWORD* error) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         win32::user_only_security(), disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD refused = 0;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    refused = ERROR_INVALID_PARAMETER;
  } else if (!follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    refused = ERROR_CANT_RESOLVE_FILENAME;
  }
  if (refused) {
    CloseHandle(h);
    *error = refused;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

uint64_t file_size(HANDLE h) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(h, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  auto value = wide_env(to_wide(name).c_str());
  if (!value) return std::nullopt;
  return valid_utf8(*value);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return app_data_dir(L"APPDATA", FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return app_data_dir(L"LOCALAPPDATA", FOLDERID_LocalAppData);
}

std::filesystem::path temp_dir() {
  // GetTempPath2W (newer systems) gives SYSTEM its own folder; GetTempPathW elsewhere.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto temp_path2 = reinterpret_cast<TempPathFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = temp_path2 ? temp_path2(MAX_PATH + 2, buf) : GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> current_exe_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> own_image_path() { return current_exe_path(); }

// A running program's file cannot be replaced here: there is never another program to start.
void replace_with_installed_program(char**, const std::function<void(const std::string&)>&) {}

uint32_t current_process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool stdin_is_pipe() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  return in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE;
}

std::string os_error_text(int code) {
  return win32::system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")";
}

void exit_process(int code) {
  // The taskbar keeps an icon whose process has gone until the mouse passes over it.
  win32::remove_tray_icons();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // TerminateProcess of the calling process does not return
}

namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Thread descriptions came with Windows 10 1607: looked up, so older systems simply have none.
template <class Fn>
Fn kernel_function(const char* name) {
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    if (HMODULE m = GetModuleHandleW(module))
      if (auto f = GetProcAddress(m, name)) return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
  }
  return nullptr;
}

}  // namespace

void set_os_thread_name(const std::string& name) {
  static const auto set = kernel_function<SetDescriptionFn>("SetThreadDescription");
  if (set) (void)set(GetCurrentThread(), to_wide(name).c_str());
}

std::string os_thread_name() {
  static const auto get = kernel_function<GetDescriptionFn>("GetThreadDescription");
  PWSTR raw = nullptr;
  if (!get || !SUCCEEDED(get(GetCurrentThread(), &raw)) || !raw) return {};
  std::string name = from_wide(raw);
  LocalFree(raw);
  return name;
}

std::variant<AppendFile, int> open_append_file(const std::filesystem::path& path, bool truncate, bool follow_link) {
  DWORD error = 0;
  // Append access alone: every write lands at the end. Emptying the file needs write access.
  const DWORD access = truncate ? (FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE) : (FILE_APPEND_DATA | SYNCHRONIZE);
  HANDLE h = open_regular(path, access, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, follow_link, &error);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  // A file that existed and is emptied or empty gets the user-only list too (a new one has it).
  if (truncate || file_size(h) == 0) win32::make_user_only(path);
  return AppendFile{reinterpret_cast<intptr_t>(h)};
}

void append_bytes(AppendFile file, std::string_view bytes) {
  if (file.handle != -1 && file.handle != 0) write_all_at_end(handle_of(file), bytes);
}

std::optional<std::error_code> backend::make_private_directory(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), win32::user_only_security())) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return std::nullopt;
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  return std::error_code();
}

std::error_code backend::not_a_directory() { return std::error_code(ERROR_DIRECTORY, std::system_category()); }

std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  DWORD error = 0;
  HANDLE h = open_regular(path, GENERIC_READ, OPEN_EXISTING, true, &error);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  if (file_size(h) > max_bytes) {
    CloseHandle(h);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(file_size(h)));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + n > max_bytes) {
      CloseHandle(h);
      return std::nullopt;
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  // No access asked for: the attributes can be read while another process writes the file.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const uint64_t ticks = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  stamp.modified_ns = static_cast<int64_t>(ticks) * 100;  // 100 ns steps since 1601
  return stamp;
}

int backend::write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  DWORD error = 0;
  HANDLE h = open_regular(path, GENERIC_WRITE, CREATE_ALWAYS, true, &error);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  win32::make_user_only(path);
  if (!write_all(h, bytes) || (sync && !FlushFileBuffers(h))) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return static_cast<int>(err);
  }
  if (!CloseHandle(h)) return static_cast<int>(GetLastError());
  return 0;
}

bool process_runs(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's, and running
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

int StagedFile::commit() {
  if (temp_.empty()) return ERROR_INVALID_PARAMETER;
  if (!MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return static_cast<int>(GetLastError());  // the destructor removes it
  temp_.clear();
  return 0;
}

namespace {

// Cancels a copy once the file is or grows larger than the cap in lpData (a uint64_t).
DWORD CALLBACK cancel_past_cap(LARGE_INTEGER total_size, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER,
                               DWORD, DWORD, HANDLE, HANDLE, LPVOID cap) {
  const uint64_t max_bytes = *static_cast<const uint64_t*>(cap);
  const bool over = static_cast<uint64_t>(total_size.QuadPart) > max_bytes ||
                    static_cast<uint64_t>(transferred.QuadPart) > max_bytes;
  return over ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

}  // namespace

bool copy_file_capped(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t max_bytes) {
  // Only a regular file is copied: asking for its attributes alone never conflicts with a writer's
  // share mode. The progress routine checks the size before the first byte and as the file grows.
  DWORD error = 0;
  HANDLE h = open_regular(from, 0, OPEN_EXISTING, true, &error);
  bool copied = false;
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    uint64_t cap = max_bytes;
    // The copy's size is checked as well: not every system's copy heeds the routine (Wine's not).
    WIN32_FILE_ATTRIBUTE_DATA made{};
    copied = CopyFileExW(from.c_str(), to.c_str(), &cancel_past_cap, &cap, nullptr, 0) &&
             GetFileAttributesExW(to.c_str(), GetFileExInfoStandard, &made) &&
             ((uint64_t{made.nFileSizeHigh} << 32) | made.nFileSizeLow) <= max_bytes;
  }
  if (!copied) {
    DeleteFileW(to.c_str());  // the system removes a cancelled copy, not always one that failed midway
    return false;
  }
  // The copy takes the file's attributes: a read-only one could not be removed after reading.
  SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  win32::make_user_only(to);
  return true;
}

// The settings window, whose web engine needs the tray environment on Linux, is not part of the
// Windows program.
void settle_tray_environment() {}

}  // namespace platform
