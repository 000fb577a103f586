// Data folder, service log and run.flag.
#pragma once

#include <filesystem>
#include <string_view>

// `service` inside `ombrix` inside the roaming app-data folder; "./ombrix/service" without it.
// Computed afresh on every call, creates nothing.
std::filesystem::path get_data_dir();
std::filesystem::path get_run_flag_path();

// Appends "[{ms}] [{tag}] {message}\n" to service.log (or the fallback file in the temp folder).
// Opens the file once per process at the first call; never reports a failure. Any thread, any lock.
void write_log(std::string_view tag, std::string_view message);

// Writes run.flag whole with this process's id (failure ignored) and logs the "touched" line.
void touch_run_flag();
