// Version checks through the extension. The periodic checks and the handling of their reports
// arrive with their own module work; until then these entry points do nothing.
#pragma once

#include <string>

#include "state.h"

void check_extension_versions(AppState& state, const std::string& note);
void check_service_version(AppState& state, const std::string& note);

#include <asio/any_io_executor.hpp>

// Seam: starts the periodic version-check task (not built yet).
void run_version_checks(asio::any_io_executor executor, AppStateHandle state);
