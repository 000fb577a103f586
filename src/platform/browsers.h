// Where the browsers keep their profiles, which the service looks into for the extension's
// installations. Backends in posix/browsers.cpp and win32/browsers.cpp.
#pragma once

#include <filesystem>
#include <vector>

namespace platform {

// The browsers' profile roots, in the order the service looks into them. Linux: {config home}/
// google-chrome, chromium and microsoft-edge (no "User Data" level), empty without a config home;
// Windows: {LOCALAPPDATA}/Google/Chrome/User Data and Microsoft/Edge/User Data, empty without
// LOCALAPPDATA.
std::vector<std::filesystem::path> browser_profile_roots();

}  // namespace platform
