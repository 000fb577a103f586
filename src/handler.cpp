// Each incoming message type handled and answered, and the notice throttle.
#include "handler.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "appcontext.h"
#include "board.h"
#include "clock.h"
#include "ipc.h"
#include "json.h"
#include "log.h"
#include "toast.h"

namespace {

// Hands the toast over at once; `shown` gets its outcome later. Nothing here waits for the desktop.
void show_toast_async(std::string level, std::string title, std::string body, ToastShown shown = nullptr) {
  show_toast(std::move(level), std::move(title), std::move(body), std::move(shown));
}

// Files the browser under its name, replacing any earlier entry for it, and makes this
// connection's queue the plugin channel, so the latest hello from any connection takes it over.
// The ack lists the capabilities, kAppVersion and whole seconds of uptime.
Envelope on_hello(const Envelope& req, AppState& state, const std::shared_ptr<LineQueue>& own_tx) {
  // Hellos without a browser are all filed under "unknown" and share one registry entry.
  std::string browser = json::member<std::string>(req.data, "browser").value_or("unknown");
  std::string extension_id = json::member<std::string>(req.data, "extensionId").value_or("");
  std::string extension_version = json::member<std::string>(req.data, "extensionVersion").value_or("");
  std::string build_stamp = json::member<std::string>(req.data, "pluginBuildStamp").value_or("");

  write_log("registry", "hello from " + browser + " v" + extension_version + " (" + extension_id + " build " +
                            build_stamp + ")");
  BrowserInfo info{browser, extension_id, extension_version, build_stamp, get_now_ms()};
  state.registry.with([&](auto& registry) { registry.insert_or_assign(browser, std::move(info)); });
  touch_browser(state, browser);
  // Overwritten without a check; handle_connection empties the slot later only while it still
  // holds this same queue.
  state.plugin_tx.with([&](std::shared_ptr<LineQueue>& slot) { slot = own_tx; });

  auto uptime = std::chrono::steady_clock::now() - state.started;
  // Truncated: 90.9 s of uptime reports 90.
  auto uptime_sec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  nlohmann::json data = {
      {"capabilities", {"registry", "auth", "notify", "task", "mcp"}},
      {"serviceVersion", kAppVersion},
      {"uptimeSec", uptime_sec},
  };
  return make_reply_envelope(req, "hello.ack", std::move(data));
}

Envelope on_ping(const Envelope& req, AppState& state) {
  // The browser is touched only when the ping names one; the pong is sent either way.
  if (auto browser = json::member<std::string>(req.data, "browser")) touch_browser(state, *browser);
  return make_reply_envelope(req, "hello.pong", nlohmann::json{{"ts", get_now_ms()}});
}

std::optional<Envelope> on_auth_snapshot(const Envelope& req, AppState& state) {
  // Only present, non-null data replaces the stored snapshot, whole; a missing or null one leaves
  // it as it was yet is still acknowledged.
  if (req.data && !req.data->is_null()) {
    std::string nickname = json::member<std::string>(req.data, "nickname").value_or("<null>");
    bool logged_in = json::member<bool>(req.data, "loggedIn").value_or(false);
    write_log("auth", std::string("snapshot saved (loggedIn=") + (logged_in ? "true" : "false") +
                          ", nickname=" + nickname + ")");
    state.auth_snapshot.with([&](std::optional<nlohmann::json>& snapshot) { snapshot = *req.data; });
  }
  // A snapshot that carries replyTo gets no auth.ack; every other one does.
  if (req.reply_to) return std::nullopt;
  return make_reply_envelope(req, "auth.ack", nlohmann::json{{"receivedAt", get_now_ms()}});
}

// The reply waits for the toast's outcome without holding up the connection: it is queued on the
// connection's own queue once the desktop has answered (dropped when the connection has gone).
void on_notify_show(const Envelope& req, const std::shared_ptr<LineQueue>& own_tx) {
  // Held weakly so the waiting toast does not keep the connection's queue alive.
  std::weak_ptr<LineQueue> tx = own_tx;
  show_toast_async(json::member<std::string>(req.data, "level").value_or("info"),
                   json::member<std::string>(req.data, "title").value_or("Zelvo"),
                   json::member<std::string>(req.data, "body").value_or(""), [req, tx](bool shown) {
                     // Runs once the toast's outcome is known: a gone connection, or a closed or
                     // full queue (the try_push error is ignored), loses the result. toastId is
                     // the request's id, empty when it had none.
                     auto queue = tx.lock();
                     if (!queue) return;
                     (void)queue->try_push(encode_envelope(make_reply_envelope(
                         req, "notify.result", nlohmann::json{{"shown", shown}, {"toastId", req.id.value_or("")}})));
                   });
}

Envelope on_task_report(const Envelope& req, AppState& state) {
  std::string kind = json::member<std::string>(req.data, "kind").value_or("?");
  std::optional<TaskNotice> notice = apply_task_report(state, req.data ? *req.data : nlohmann::json());
  if (notice) {
    // test.ping notices skip the throttle and are always shown; every other kind goes through the
    // per-level throttle.
    if (kind == "test.ping")
      show_toast_async(std::move(notice->level), std::move(notice->title), std::move(notice->body));
    else
      show_throttled_notice(notice->level, notice->title, std::move(notice->body));
  }
  // ok true is acknowledged whether or not the report yielded a notice.
  return make_reply_envelope(req, "task.ack", nlohmann::json{{"ok", true}});
}

// Per notice level: when one was last shown, and how many were held back since.
struct ThrottleEntry {
  uint64_t last_shown_ms = 0;
  uint32_t suppressed = 0;
};

struct NoticeThrottle {
  std::mutex mutex;
  std::unordered_map<std::string, ThrottleEntry> entries;
};

// Built on first use; its mutex guards every read and change of entries.
NoticeThrottle& notice_throttle() {
  static NoticeThrottle throttle;
  return throttle;
}

}  // namespace

std::optional<uint32_t> throttle_notice(const std::string& level) {
  uint64_t now = get_now_ms();
  auto& throttle = notice_throttle();
  std::lock_guard lock(throttle.mutex);
  // The first notice of a level is shown with nothing held back and opens its window now.
  auto [it, inserted] = throttle.entries.try_emplace(level, ThrottleEntry{now, 0});
  if (inserted) return 0u;
  ThrottleEntry& entry = it->second;
  // A clock that went back gives 0 elapsed, which counts as inside the window.
  uint64_t elapsed = now > entry.last_shown_ms ? now - entry.last_shown_ms : 0;
  // The window runs from the last shown notice: shown at 0, held back at 100,000 and 250,000
  // (suppressed 2); at 300,000 elapsed equals the window, so it is shown with count 2 and the
  // entry restarts.
  if (elapsed < kNoticeWindowMs) {
    ++entry.suppressed;
    return std::nullopt;
  }
  uint32_t count = entry.suppressed;
  entry.last_shown_ms = now;
  entry.suppressed = 0;
  return count;
}

void show_throttled_notice(const std::string& level, const std::string& title, std::string body) {
  std::optional<uint32_t> count = throttle_notice(level);
  if (!count) return;
  // A count of 0 leaves the body as it is; 3 appends a note carrying 3.
  if (*count > 0) body = body + "（另有 " + std::to_string(*count) + " 条同类）";
  show_toast_async(level, title, std::move(body));
}

void reset_notice_throttle_for_tests() {
  auto& throttle = notice_throttle();
  std::lock_guard lock(throttle.mutex);
  throttle.entries.clear();
}

// Dispatch on the exact type text; only hello.hello and notify.show use own_tx.
std::optional<Envelope> handle_envelope(const Envelope& request, AppState& state,
                                        const std::shared_ptr<LineQueue>& own_tx) {
  const std::string& type = request.type;
  if (type == "hello.hello") return on_hello(request, state, own_tx);
  if (type == "hello.ping") return on_ping(request, state);
  if (type == "auth.snapshot") return on_auth_snapshot(request, state);
  if (type == "notify.show") {
    on_notify_show(request, own_tx);
    return std::nullopt;
  }
  if (type == "task.report") return on_task_report(request, state);
  write_log("ipc", "unknown type: " + type);
  // The reply holds the unknown type as its message and no replyTo; the connection carries on.
  return make_text_envelope("error.unknownType", type);
}
