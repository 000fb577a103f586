// Unit tests never write into the real home: before any test runs, the app-data, desktop and
// temporary folders point into a private folder that is removed when the test process ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct PrivateHome {
  std::filesystem::path root;
  pid_t owner = getpid();

  PrivateHome() {
    // A re-executed death-test child keeps the folders its parent set up (and may have changed).
    if (std::getenv("OMBRIX_UNIT_PRIVATE_HOME")) return;
    std::string templ = (std::filesystem::temp_directory_path() / "ombrix-unit-XXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    root = templ;
    for (const char* sub : {"appdata", "localappdata", "config", "data", "tmp", "home"})
      std::filesystem::create_directories(root / sub);
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    setenv("LOCALAPPDATA", (root / "localappdata").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    setenv("OMBRIX_UNIT_PRIVATE_HOME", root.c_str(), 1);
  }
  ~PrivateHome() {
    // Forked children (death tests) share the folder with their parent: only the owner removes it.
    std::error_code ec;
    if (!root.empty() && getpid() == owner) std::filesystem::remove_all(root, ec);
  }
};

PrivateHome private_home;

}  // namespace
