// Win32 backend of platform/process.h: child processes through CreateProcessW, program lookup,
// waiting.
#include "platform/process.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/system.h"
#include "platform/win32/wide.h"
#include "text.h"

namespace platform {

namespace fs = std::filesystem;
using win32::to_wide;

namespace {

// A detached child runs in a process group of its own without a console (DETACHED_PROCESS |
// CREATE_NEW_PROCESS_GROUP); the others share ours but get no console window (CREATE_NO_WINDOW).
constexpr DWORD kDetachedFlags = 0x208;
constexpr DWORD kNoWindowFlags = 0x08000000;

// Process handles of the children not yet waited for, by process id.
std::mutex children_mutex;
std::map<int, HANDLE> children;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE raw) : h(raw == INVALID_HANDLE_VALUE ? nullptr : raw) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = o.h;
    o.h = nullptr;
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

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
  return Handle(copy);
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

bool is_plain_file(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The absolute folders of PATH, in order; empty and relative entries (the current folder) are
// never searched.
std::vector<fs::path> path_folders() {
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

int fd_of(Handle& h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd >= 0) h.release();
  return fd;
}

}  // namespace

std::pair<std::optional<SpawnedProcess>, std::string> spawn(const SpawnOptions& options) {
  // Windows hands a child no numbered descriptors beyond its standard streams.
  if (!options.pass_fds.empty()) return {std::nullopt, os_error_text(ERROR_NOT_SUPPORTED)};

  // The child's ends (inheritable) and ours (not inherited) of each stream.
  Handle child_end[3], our_end[3];
  const StdStream modes[3] = {options.in, options.out, options.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    SECURITY_ATTRIBUTES sa = inheritable();
    if (modes[i] == StdStream::Inherit) {
      child_end[i] = inheritable_copy(std_ids[i]);
    } else if (modes[i] == StdStream::Null) {
      child_end[i] = Handle(CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
      if (!child_end[i].h) return {std::nullopt, os_error_text(static_cast<int>(GetLastError()))};
    } else {
      HANDLE read = nullptr, write = nullptr;
      if (!CreatePipe(&read, &write, &sa, 0)) return {std::nullopt, os_error_text(static_cast<int>(GetLastError()))};
      child_end[i] = Handle(i == 0 ? read : write);
      our_end[i] = Handle(i == 0 ? write : read);
      SetHandleInformation(our_end[i].h, HANDLE_FLAG_INHERIT, 0);
    }
  }

  // Only the child's three ends are inherited, whatever other handles of ours are inheritable.
  std::vector<HANDLE> handed;
  for (auto& h : child_end)
    if (h.h && std::find(handed.begin(), handed.end(), h.h) == handed.end()) handed.push_back(h.h);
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
  si.StartupInfo.hStdInput = child_end[0].h;
  si.StartupInfo.hStdOutput = child_end[1].h;
  si.StartupInfo.hStdError = child_end[2].h;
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
  for (auto& h : child_end) h.reset();  // the child's own now
  if (!created) return {std::nullopt, os_error_text(static_cast<int>(create_error))};
  CloseHandle(pi.hThread);

  SpawnedProcess child;
  child.pid = static_cast<int>(pi.dwProcessId);
  if (our_end[0].h) child.stdin_fd = fd_of(our_end[0], _O_WRONLY);
  if (our_end[1].h) child.stdout_fd = fd_of(our_end[1], _O_RDONLY);
  if (our_end[2].h) child.stderr_fd = fd_of(our_end[2], _O_RDONLY);
  if (options.detached) {
    CloseHandle(pi.hProcess);  // never waited for
  } else {
    std::lock_guard lock(children_mutex);
    children[child.pid] = pi.hProcess;
  }
  return {child, {}};
}

WaitResult wait_process(int pid) {
  WaitResult result;
  HANDLE h = nullptr;
  {
    std::lock_guard lock(children_mutex);
    auto it = children.find(pid);
    if (it != children.end()) h = it->second;
  }
  if (!h) {
    result.error = os_error_text(ERROR_INVALID_HANDLE);
    return result;
  }
  DWORD code = 0;
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) {
    result.error = os_error_text(static_cast<int>(GetLastError()));
    return result;
  }
  {
    std::lock_guard lock(children_mutex);
    children.erase(pid);
  }
  CloseHandle(h);
  result.ok = true;
  result.exit_code = static_cast<int>(code);
  return result;
}

bool kill_process(int pid) {
  std::lock_guard lock(children_mutex);
  auto it = children.find(pid);
  return it != children.end() && TerminateProcess(it->second, 1);
}

std::optional<fs::path> find_program(const std::string& name) {
  // "node" is node.exe on disk; a name with an extension is taken as it is.
  fs::path file = utf8_path(name);
  if (!file.has_extension()) file += L".exe";
  std::vector<fs::path> folders;
  if (auto exe = current_exe_path()) folders.push_back(exe->parent_path());
  for (auto& folder : path_folders()) folders.push_back(std::move(folder));
  for (const auto& folder : folders) {
    fs::path candidate = folder / file;
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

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
