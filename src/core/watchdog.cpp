// The watchdog thread's probes of the service port and the respawn of a fresh copy.
#include "core/watchdog.h"

#include <array>

#include "base/clock.h"
#include "base/service_address.h"
#include "core/fatal.h"
#include "core/ipc.h"
#include "core/log.h"
#include "platform/stream.h"
#include "platform/system.h"

namespace {
constexpr std::string_view kTag = "watchdog";
}  // namespace

// The probe line: {"v":1,"type":"hello.ping","id":"wd_<now>"} and a line feed.
static std::string watchdog_probe_line() {
  return R"({"v":1,"type":"hello.ping","id":"wd_)" + std::to_string(get_now_ms()) + "\"}\n";
}

bool probe_service(std::string_view address) {
  auto connected = platform::TcpSocket::connect(address);
  auto* socket = std::get_if<platform::TcpSocket>(&connected);
  if (!socket) return false;
  socket->set_timeouts(kWatchdogProbeTimeoutMs, kWatchdogProbeTimeoutMs);  // failure ignored
  if (socket->send_all({watchdog_probe_line()})) return false;
  std::array<char, kWatchdogReplyBuffer> reply;
  platform::ReadResult r = socket->recv_some(reply.data(), reply.size());
  socket->shutdown_both();
  return r.kind == platform::ReadResult::Kind::Data;
}

bool probe_service() { return probe_service(kServiceAddress); }

namespace {
std::vector<std::pair<std::string, std::string>> respawn_env() { return {{"OMBRIX_RESPAWN", "1"}}; }
std::optional<bool> spawn_respawn_copy() { return platform::spawn_own_copy(respawn_env()); }
}  // namespace

platform::SpawnOptions respawn_options(const std::filesystem::path& exe) {
  return platform::own_copy_options(exe, respawn_env());
}

// Starts the copy through `spawn_copy` (nullopt: our own path is unknown, nothing started; else
// whether the process was created) and logs "respawn: ok" / "respawn: failed", or nothing for
// nullopt. True when the copy was started.
static bool respawn_self(const std::function<std::optional<bool>()>& spawn_copy) {
  std::optional<bool> spawned = spawn_copy();
  if (!spawned) return false;  // our own path is unknown: nothing started, no line
  write_log(kTag, std::string("respawn: ") + (*spawned ? "ok" : "failed"));
  return *spawned;
}

void run_watchdog_with(const WatchdogActions& actions) {
  sleep_ms(kWatchdogFirstWaitMs);
  for (;;) {
    int miss = 1;
    bool previous_missed = false;
    for (;;) {
      sleep_ms(kWatchdogProbeWaitMs);
      if (actions.probe()) break;
      write_log(kTag, "probe failed (" + std::to_string(miss) + "/2)");
      if (previous_missed) {
        write_log(kTag, "runtime wedged → respawn & exit");
        // Without a copy that started, exiting would leave no service at all: this one stays,
        // and the probes start over.
        if (!respawn_self(actions.spawn_copy)) break;
        sleep_ms(kWatchdogExitWaitMs);
        actions.exit(0);
        return;
      }
      miss = 2;
      previous_missed = true;
    }
  }
}

// A probe that waited while the listener paused its accept loop (at the descriptor reserve, or out
// of descriptors) met a live service, whose own timer ran the pauses: it counts as answered.
static bool probe_live_service() {
  const uint64_t pauses = accept_pauses();
  return probe_service() || accept_pauses() != pauses;
}

void run_watchdog() {
  run_guarded([] {
    run_watchdog_with({probe_live_service, spawn_respawn_copy,
                       [](int code) { platform::exit_process(code); }});
  });
}
