// The local TCP service's protocol (each line an envelope), its message catalogue and the notice
// throttle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/board.h"
#include "core/envelope.h"
#include "core/ipc.h"
#include "core/runtime.h"
#include "core/state.h"

inline constexpr uint64_t kNoticeWindowMs = 300'000;

// The sessions of the service's connections: each line is trimmed of white space (an empty one is
// skipped), parsed as an envelope ("bad json: ..." logged and error.badMessage answered when it
// cannot be), refused with error.unsupportedVersion unless its `v` is 1, and otherwise handled.
SessionFactory service_sessions(AppStateHandle state);

// Starts the listener on the runtime's loops with the service's sessions; it serves for ever or
// ends the process with code 0.
void serve_ipc(Runtime& runtime, AppStateHandle state);

// Handles one envelope whose `v` is 1 for the connection whose outgoing queue is `own_tx`, and
// returns the reply to queue. None for an auth.snapshot that carries replyTo, and for notify.show,
// whose notify.result is pushed onto `own_tx` once the toast's outcome is known (from the thread
// that learns it; dropped when the queue is closed or full). Never fails, never waits.
std::optional<Envelope> handle_envelope(const Envelope& request, AppState& state,
                                        const std::shared_ptr<LineQueue>& own_tx);

// The notice throttle, kept in `state`: at most one shown notice per level in 300,000 ms. Returns
// the number of notices of that level held back since the last one shown when this one is to be
// shown, or nullopt when it is held back (and counted).
std::optional<uint32_t> throttle_notice(AppState& state, const std::string& level);

// Applies one task.report's data to the board, hands the notes of done version checks to the
// checks (once queue.json is saved), and shows the notice the report asks for: a self-test's at
// once, any other through the throttle. Returns that notice, if any.
std::optional<TaskNotice> handle_task_report(AppState& state, const nlohmann::json& data);
