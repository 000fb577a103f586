// The local TCP service's protocol (each line an envelope), its message catalogue and the notice
// throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/board.h"
#include "core/envelope.h"
#include "core/ipc.h"
#include "core/runtime.h"
#include "core/state.h"

inline constexpr uint64_t kNoticeWindowMs = 300'000;

// The sessions of the service's connections: each line is trimmed of white space (an empty one is
// skipped), parsed as an envelope ("bad json: ..." logged and error.badMessage answered when it
// cannot be), refused with error.unsupportedVersion unless its `v` is 1, and otherwise handled
// ("unknown type: ..." logged for an unknown type). Of the lines a connection makes the service log,
// at most 10 of a kind a minute are written; one more says how many were left out ("… {n} more
// like this"), at the latest when the connection ends.
SessionFactory service_sessions(AppStateHandle state);

// Starts the listener on the runtime's loops with the service's sessions; it serves for ever or
// ends the process with code 0.
void serve_ipc(Runtime& runtime, AppStateHandle state);

// How long a notify.show's reply waits for the toast's outcome; past it the toast counts as not
// shown.
inline constexpr std::chrono::milliseconds kNotifyResultTimeout{10'000};

// notify.show's reply, which comes once the toast's outcome is known: `start` shows the toast and
// calls `reply` once with the notify.result, from the thread that learns the outcome (perhaps
// before `start` returns). `on_timeout` is the reply when it has not come in time.
struct LaterEnvelope {
  std::function<void(std::function<void(Envelope)> reply)> start;
  Envelope on_timeout;
};

// Handles one envelope whose `v` is 1 for the connection whose outgoing queue is `own_tx`: the
// reply to queue (none for an auth.snapshot that carries replyTo; error.unknownType for an unknown
// type), or for notify.show the reply that comes later. Never fails, never waits.
std::variant<std::optional<Envelope>, LaterEnvelope> handle_envelope(const Envelope& request, AppState& state,
                                                                     const std::shared_ptr<LineQueue>& own_tx);

// The notice throttle, kept in `state`: at most one shown notice per level in 300,000 ms. Returns
// the number of notices of that level held back since the last one shown when this one is to be
// shown, or nullopt when it is held back (and counted).
std::optional<uint32_t> throttle_notice(AppState& state, const std::string& level);

// Applies one task.report's data to the board, hands the notes of done version checks to the
// checks (once queue.json is saved), and shows the notice the report asks for: a self-test's at
// once, any other through the throttle. Returns that notice, if any.
std::optional<TaskNotice> handle_task_report(AppState& state, const nlohmann::json& data);
