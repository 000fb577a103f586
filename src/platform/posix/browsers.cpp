// POSIX side of platform/browsers.h: where Chrome, Chromium and Edge keep their profiles on Linux.
#include "platform/browsers.h"

#include "platform/desktop_files.h"

namespace platform {

std::vector<std::filesystem::path> browser_profile_roots() {
  auto config = desktop_config_home();
  if (!config) return {};
  return {*config / "google-chrome", *config / "chromium", *config / "microsoft-edge"};
}

}  // namespace platform
