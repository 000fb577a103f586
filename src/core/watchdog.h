// Watchdog: probes the service's own port from a plain thread and respawns a wedged service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/process.h"

inline constexpr uint64_t kWatchdogFirstWaitMs = 20000;
inline constexpr uint64_t kWatchdogProbeWaitMs = 15000;
inline constexpr uint32_t kWatchdogProbeTimeoutMs = 3000;
inline constexpr size_t kWatchdogReplyBuffer = 512;
inline constexpr uint64_t kWatchdogExitWaitMs = 300;

// Thread body of "watchdog"; never returns. A probe that went unanswered while the listener paused
// its accept loop (accept_pauses) is not a miss: the service is alive, its peers wait in the backlog.
void run_watchdog();

// One probe: connect, send a hello.ping line, one receive of at least one byte. True on success.
bool probe_service(std::string_view address);
bool probe_service();  // the service's own address

// How the copy is started: our executable, no arguments, OMBRIX_RESPAWN=1, null streams, detached.
platform::SpawnOptions respawn_options(const std::filesystem::path& exe);

// The watchdog loop with its probe, the start of the copy and the process exit replaceable
// (tests). Sleeps go through sleep_ms. Two misses in a row start a copy and end the process; when
// no copy started, the process goes on and the probes start over.
struct WatchdogActions {
  std::function<bool()> probe;
  std::function<std::optional<bool>()> spawn_copy;
  std::function<void(int)> exit;
};
void run_watchdog_with(const WatchdogActions& actions);
