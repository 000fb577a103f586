// The Linux-only helpers of harness.h.
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "platform/shell_backend.h"

namespace harness {

namespace fs = std::filesystem;
// Linux-only helpers for integration tests: they place the service executable, and optionally its
// two module files, into a folder, inspect running processes through /proc, and open a listener of
// the test's own on a loopback port. The /proc readers read one pseudo-file at a time and build
// their answer from its text: children, agent pids, a status size, or whether a process is gone.
// is_zombie is shared by agents_of and wait_process_gone, so both treat a zombie as no longer
// running.
fs::path source_dir() { return OMBRIX_SOURCE_DIR; }

fs::path install_service(const fs::path& folder, bool with_modules) {
  fs::create_directories(folder);
  std::vector<fs::path> files = {service_exe()};
  if (with_modules)
    for (const char* module : {platform::kShellModuleName, platform::kWindowModuleName})
      files.push_back(service_exe().parent_path() / module);
  for (const auto& file : files) {
    std::error_code ec;
    // The error_code overload keeps a failed link (another file system, for one) from throwing, so
    // copy_file can take its place; copy_file still throws if the target already exists.
    fs::create_hard_link(file, folder / file.filename(), ec);
    if (ec) fs::copy_file(file, folder / file.filename());
  }
  return folder / service_exe().filename();
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  // With ec, a vanished pid ends the loop empty instead of throwing; each thread's children file
  // lists pids separated by blanks.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (int child; in >> child;) out.push_back(child);
  }
  return out;
}

namespace {

bool is_zombie(const std::string& stat) {
  // "{pid} ({name}) {state} ...": the name may hold blanks and parentheses, the state follows the
  // last closing one.
  auto close = stat.rfind(')');
  // compare checks the three characters from the last ')': "7 (a) b) Z 1" matches, while "7 (a) Z)
  // S" does not.
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

}  // namespace

std::vector<int> agents_of(const TempHome& home) {
  const std::string appdata = "APPDATA=" + home.appdata().string();
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; "self" and the like are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // cmdline holds NUL-separated arguments: "/usr/bin/node\0x.mjs" gives the program name "node".
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != "node") continue;
    std::string environ_text = read_file(entry.path() / "environ");
    bool ours = false;
    for (size_t at = 0; at < environ_text.size();) {
      size_t end = environ_text.find('\0', at);
      if (end == std::string::npos) end = environ_text.size();
      // Each whole NUL-terminated entry must equal "APPDATA=<path>", so a longer path that starts
      // with ours does not match.
      if (environ_text.compare(at, end - at, appdata) == 0) ours = true;
      at = end + 1;
    }
    if (ours && !is_zombie(read_file(entry.path() / "stat"))) out.push_back(std::stoi(name));
  }
  return out;
}

size_t status_kib(int pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

size_t peak_resident_kib(int pid) { return status_kib(pid, "VmHWM"); }

bool wait_process_gone(int pid, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || is_zombie(stat);
      },
      timeout, 50ms);
}

int listen_on_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

}  // namespace harness
