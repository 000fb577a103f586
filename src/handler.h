// The message catalogue of the local TCP service and the notice throttle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "envelope.h"
#include "state.h"

class LineQueue;

inline constexpr uint64_t kNoticeWindowMs = 300'000;

// Handles one envelope whose `v` is 1 for the connection whose outgoing queue is `own_tx`, and
// returns the reply to queue. None for an auth.snapshot that carries replyTo, and for notify.show,
// whose notify.result is pushed onto `own_tx` once the toast's outcome is known (from the thread
// that learns it; dropped when the queue is closed or full). Never fails, never waits.
std::optional<Envelope> handle_envelope(const Envelope& request, AppState& state,
                                        const std::shared_ptr<LineQueue>& own_tx);

// The notice throttle: at most one shown notice per level in 300,000 ms. Returns the number of
// notices of that level held back since the last one shown when this one is to be shown, or
// nullopt when it is held back (and counted).
std::optional<uint32_t> throttle_notice(const std::string& level);

// Shows a task notice through the throttle, with the held-back count appended to the body.
void show_throttled_notice(const std::string& level, const std::string& title, std::string body);

// Forgets every throttle entry (tests only).
void reset_notice_throttle_for_tests();
