// Win32 backend of platform/process.h: child processes through CreateProcessW, program files,
// waiting.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/text.h"
#include "platform/backend.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace platform {

namespace fs = std::filesystem;
using win32::to_wide;

namespace {

// A detached child runs in a process group of its own without a console (DETACHED_PROCESS |
// CREATE_NEW_PROCESS_GROUP); the others share ours but get no console window (CREATE_NO_WINDOW).
constexpr DWORD kDetachedFlags = 0x208;
constexpr DWORD kNoWindowFlags = 0x08000000;

// Takes a handle over; INVALID_HANDLE_VALUE, as some calls fail with, is none.
Handle adopt(HANDLE raw) { return Handle(raw == INVALID_HANDLE_VALUE ? nullptr : raw); }

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// An inheritable copy of one of our standard handles (none when we have none).
Handle inheritable_copy(DWORD which) {
  HANDLE ours = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (!ours || ours == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return adopt(copy);
}

// Our environment with `env_set` added or replacing (names compare without case, as Windows
// reads them), as a block for CreateProcessW.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& env_set) {
  auto upper = [](std::wstring s) {
    if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::map<std::wstring, std::wstring> replaced;  // upper-case name -> "Name=value"
  for (const auto& [k, v] : env_set) replaced[upper(to_wide(k))] = to_wide(k) + L"=" + to_wide(v);
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring_view entry = e;
      // Entries such as "=C:=C:\\" name a drive's current folder: their '=' comes first.
      const size_t eq = entry.find(L'=', 1);
      if (replaced.count(upper(std::wstring(entry.substr(0, eq))))) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, entry] : replaced) {
    block.append(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The child's result once it has ended within `timeout`; nullopt while it still runs. A child not
// ours to wait for (detached, or waited for already) fails as an unknown one does.
std::optional<WaitResult> wait_for_exit(HANDLE process, bool ours, DWORD timeout) {
  WaitResult result;
  if (!ours) {
    result.error = os_error_text(ERROR_INVALID_HANDLE);
    return result;
  }
  const DWORD state = WaitForSingleObject(process, timeout);
  if (state == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (state != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    result.error = os_error_text(static_cast<int>(GetLastError()));
    return result;
  }
  result.ok = true;
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace

fs::path backend::program_file_name(const std::string& name) {
  // "node" is node.exe on disk; a name with an extension is taken as it is.
  fs::path file = utf8_path(name);
  if (!file.has_extension()) file += L".exe";
  return file;
}

bool backend::is_program_file(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<fs::path> backend::system_folders() {
  std::vector<fs::path> folders;
  for (auto* system_folder : {&GetSystemDirectoryW, &GetWindowsDirectoryW}) {
    wchar_t folder[MAX_PATH];
    const UINT n = system_folder(folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(std::wstring(folder, n));
  }
  return folders;
}

// Entries between double quotation marks are taken without them.
std::vector<fs::path> backend::path_folders() {
  std::vector<fs::path> out;
  auto path = env_var("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    auto semicolon = rest.find(';');
    std::string_view entry = rest.substr(0, semicolon);
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    fs::path folder = utf8_path(entry);
    if (!entry.empty() && folder.is_absolute()) out.push_back(std::move(folder));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return out;
}

std::pair<std::optional<ChildProcess>, std::string> spawn(const SpawnOptions& options) {
  // Windows hands a child no numbered descriptors beyond its standard streams.
  if (!options.pass_streams.empty()) return {std::nullopt, os_error_text(ERROR_NOT_SUPPORTED)};

  // The child's ends (inheritable) and ours (not inherited) of each stream.
  Handle child_end[3];
  StreamHandle our_end[3];
  const StdStream modes[3] = {options.in, options.out, options.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    SECURITY_ATTRIBUTES sa = inheritable();
    if (modes[i] == StdStream::Inherit) {
      child_end[i] = inheritable_copy(std_ids[i]);
    } else if (modes[i] == StdStream::Null) {
      child_end[i] = adopt(CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
      if (!child_end[i].valid()) return {std::nullopt, os_error_text(static_cast<int>(GetLastError()))};
    } else {
      HANDLE read = nullptr, write = nullptr;
      if (!CreatePipe(&read, &write, &sa, 0)) return {std::nullopt, os_error_text(static_cast<int>(GetLastError()))};
      child_end[i] = Handle(i == 0 ? read : write);
      our_end[i] = StreamHandle(i == 0 ? write : read);
      SetHandleInformation(our_end[i].native_handle(), HANDLE_FLAG_INHERIT, 0);
    }
  }

  // Only the child's three ends are inherited, whatever other handles of ours are inheritable.
  std::vector<HANDLE> handed;
  for (auto& h : child_end)
    if (h.valid() && std::find(handed.begin(), handed.end(), h.native_handle()) == handed.end())
      handed.push_back(h.native_handle());
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return {std::nullopt, os_error_text(static_cast<int>(GetLastError()))};
  if (!handed.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                                    handed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return {std::nullopt, os_error_text(static_cast<int>(err))};
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_end[0].native_handle();
  si.StartupInfo.hStdOutput = child_end[1].native_handle();
  si.StartupInfo.hStdError = child_end[2].native_handle();
  si.lpAttributeList = attrs;

  std::string command_line = quote_windows_arg(path_utf8(options.program));
  for (const auto& arg : options.args) command_line += " " + quote_windows_arg(arg);
  std::wstring command = to_wide(command_line);
  std::wstring env = child_environment(options.env_set);
  const DWORD flags = (options.detached ? kDetachedFlags : kNoWindowFlags) | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(options.program.c_str(), command.data(), nullptr, nullptr, !handed.empty(),
                                      flags, env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  for (auto& h : child_end) h.close();  // the child's own now
  if (!created) return {std::nullopt, os_error_text(static_cast<int>(create_error))};
  CloseHandle(pi.hThread);

  ChildProcess child(static_cast<int>(pi.dwProcessId), Handle(pi.hProcess), options.detached);
  child.in = std::move(our_end[0]);
  child.out = std::move(our_end[1]);
  child.err = std::move(our_end[2]);
  return {std::move(child), std::string()};
}

WaitResult ChildProcess::wait() {
  WaitResult result =
      wait_for_exit(process_.native_handle(), valid() && !detached_ && !reaped_, INFINITE).value_or(WaitResult{});
  reaped_ = reaped_ || result.ok;
  return result;
}

std::optional<WaitResult> ChildProcess::try_wait() {
  auto result = wait_for_exit(process_.native_handle(), valid() && !detached_ && !reaped_, 0);
  if (result && result->ok) reaped_ = true;
  return result;
}

bool ChildProcess::kill() { return valid() && !reaped_ && TerminateProcess(process_.native_handle(), 1); }

bool open_url(const std::string& url) {
  // Explorer hands the link to the default browser.
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  SpawnOptions o;
  o.program = fs::path(std::wstring(windows, n)) / L"explorer.exe";
  o.args = {url};
  o.in = o.out = o.err = StdStream::Null;
  o.detached = true;
  return spawn(o).first.has_value();
}

}  // namespace platform
