// Win32 side of platform/browsers.h: where Chrome and Edge keep their profiles.
#include "platform/browsers.h"

#include "base/text.h"
#include "platform/system.h"

namespace platform {

std::vector<std::filesystem::path> browser_profile_roots() {
  auto base = env_var("LOCALAPPDATA");
  if (!base || base->empty()) return {};
  const std::filesystem::path local = utf8_path(*base);
  return {local / "Google" / "Chrome" / "User Data", local / "Microsoft" / "Edge" / "User Data"};
}

}  // namespace platform
