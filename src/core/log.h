// Data folder, service log and run.flag.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

// `service` inside `ombrix` inside the roaming app-data folder; "./ombrix/service" without it.
// Computed afresh on every call, creates nothing.
std::filesystem::path get_data_dir();
std::filesystem::path get_run_flag_path();
// Creates the data folder with its missing parents; the folders made are 0700 (this user only).
std::error_code create_data_dir();

// Appends "[{ms}] [{tag}] {message}\n" to service.log (or the fallback file in the temp folder).
// One record is one line: control characters in the message are written escaped (\n, \r, \t,
// \u001b, ...).
// A message is written up to kMaxLogMessageBytes (a few KiB, far above any line of the program's
// own): the rest is cut off between whole characters and replaced by "…[{n} bytes cut]", so text
// that peers send cannot grow the log by more than that per line.
// Opens the file once per process at the first call; never reports a failure. Any thread, any lock.
// When neither service.log nor the fallback `ombrix-service.log` in the temp folder can be opened,
// that first call raises the fatal error "fallback log: {reason}" (the process then ends with 101
// on the main thread) and later calls write nothing.
inline constexpr std::size_t kMaxLogMessageBytes = 4096;
void write_log(std::string_view tag, std::string_view message);

// Creates the data folder, writes run.flag whole with this process's id in decimal, no line feed
// (failure ignored) and logs "touched (allow tray-resident)" under `runflag` either way.
void touch_run_flag();
