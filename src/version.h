// Version checks through the extension. The periodic checks and the handling of their reports
// arrive with their own module work; until then these entry points do nothing.
#pragma once

#include <string>

#include "state.h"

void check_extension_versions(AppState& state, const std::string& note);
void check_service_version(AppState& state, const std::string& note);
