#include "version.h"

// Seam: the version checks are not built yet.
void check_extension_versions(AppState&, const std::string&) {}
void check_service_version(AppState&, const std::string&) {}
void run_version_checks(asio::any_io_executor, AppStateHandle) {}
