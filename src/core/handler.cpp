// Each incoming message type handled and answered, and the notice throttle.
#include "core/handler.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/line_queue.h"
#include "base/text.h"
#include "core/appcontext.h"
#include "core/board.h"
#include "core/log.h"
#include "core/task_kinds.h"
#include "core/toast.h"
#include "core/version.h"

namespace {

Envelope on_hello(const Envelope& req, AppState& state, const std::shared_ptr<LineQueue>& own_tx) {
  // Each text is cut before it is kept, as the board's are.
  auto text = [&](std::string_view key, std::string_view fallback) {
    return cut_text(json::member<std::string_view>(req.data, key).value_or(fallback), kMaxRecordText);
  };
  std::string browser = text("browser", "unknown");
  std::string extension_id = text("extensionId", "");
  std::string extension_version = text("extensionVersion", "");
  std::string build_stamp = text("pluginBuildStamp", "");

  write_log("registry", "hello from " + browser + " v" + extension_version + " (" + extension_id + " build " +
                            build_stamp + ")");
  record_browser(state, BrowserInfo{browser, std::move(extension_id), std::move(extension_version),
                                    std::move(build_stamp), get_now_ms()});
  touch_browser(state, browser);
  state.plugin_tx.with([&](std::shared_ptr<LineQueue>& slot) { slot = own_tx; });

  auto uptime = std::chrono::steady_clock::now() - state.started;
  auto uptime_sec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  nlohmann::json data = {
      {"capabilities", {"registry", "auth", "notify", "task", "mcp"}},
      {"serviceVersion", kAppVersion},
      {"uptimeSec", uptime_sec},
  };
  return make_reply_envelope(req, "hello.ack", std::move(data));
}

Envelope on_ping(const Envelope& req, AppState& state) {
  if (auto browser = json::member<std::string_view>(req.data, "browser")) touch_browser(state, *browser);
  return make_reply_envelope(req, "hello.pong", nlohmann::json{{"ts", get_now_ms()}});
}

std::optional<Envelope> on_auth_snapshot(const Envelope& req, AppState& state) {
  if (req.data && !req.data->is_null()) {
    std::string nickname = json::member<std::string>(req.data, "nickname").value_or("<null>");
    bool logged_in = json::member<bool>(req.data, "loggedIn").value_or(false);
    write_log("auth", std::string("snapshot saved (loggedIn=") + (logged_in ? "true" : "false") +
                          ", nickname=" + nickname + ")");
    state.auth_snapshot.with([&](std::optional<nlohmann::json>& snapshot) { snapshot = *req.data; });
  }
  if (req.reply_to) return std::nullopt;
  return make_reply_envelope(req, "auth.ack", nlohmann::json{{"receivedAt", get_now_ms()}});
}

// The reply waits for the toast's outcome without holding up the connection: it is queued on the
// connection's own queue once the desktop has answered (dropped when the connection has gone).
// Until then the toast keeps its cut texts and the request's id, nothing more of the request.
void on_notify_show(const Envelope& req, const std::shared_ptr<LineQueue>& own_tx) {
  auto text = [&](std::string_view key, std::string_view fallback) {
    return json::member<std::string_view>(req.data, key).value_or(fallback);
  };
  std::weak_ptr<LineQueue> tx = own_tx;
  Envelope asked;
  asked.id = req.id;
  const std::size_t held = req.id ? req.id->size() : 0;
  show_toast(text("level", "info"), text("title", "Zelvo"), text("body", ""), [asked = std::move(asked), tx](bool shown) {
    auto queue = tx.lock();
    if (!queue) return;
    (void)queue->try_push(encode_envelope(make_reply_envelope(
        asked, "notify.result", nlohmann::json{{"shown", shown}, {"toastId", asked.id.value_or("")}})));
  }, held);
}

Envelope on_task_report(const Envelope& req, AppState& state) {
  handle_task_report(state, req.data ? *req.data : nlohmann::json());
  return make_reply_envelope(req, "task.ack", nlohmann::json{{"ok", true}});
}

struct ThrottleEntry {
  uint64_t last_shown_ms = 0;
  uint32_t suppressed = 0;
};

struct NoticeThrottle {
  std::mutex mutex;
  std::unordered_map<std::string, ThrottleEntry> entries;
};

NoticeThrottle& notice_throttle() {
  static NoticeThrottle throttle;
  return throttle;
}

}  // namespace

std::optional<uint32_t> throttle_notice(const std::string& level) {
  uint64_t now = get_now_ms();
  auto& throttle = notice_throttle();
  std::lock_guard lock(throttle.mutex);
  auto [it, inserted] = throttle.entries.try_emplace(level, ThrottleEntry{now, 0});
  if (inserted) return 0u;
  ThrottleEntry& entry = it->second;
  uint64_t elapsed = now > entry.last_shown_ms ? now - entry.last_shown_ms : 0;
  if (elapsed < kNoticeWindowMs) {
    ++entry.suppressed;
    return std::nullopt;
  }
  uint32_t count = entry.suppressed;
  entry.last_shown_ms = now;
  entry.suppressed = 0;
  return count;
}

namespace {

// Shows a task notice through the throttle, with the held-back count appended to the body.
void show_throttled_notice(const std::string& level, const std::string& title, std::string body) {
  std::optional<uint32_t> count = throttle_notice(level);
  if (!count) return;
  if (*count > 0) body = body + "（另有 " + std::to_string(*count) + " 条同类）";
  show_toast(level, title, std::move(body));
}

}  // namespace

std::optional<TaskNotice> handle_task_report(AppState& state, const nlohmann::json& data) {
  TaskOutcome outcome = apply_task_report(state.board, data);
  if (outcome.event == "done" && outcome.kind == kExtensionVersionCheckKind)
    check_extension_versions(state, outcome.note);
  if (outcome.event == "done" && outcome.kind == kServiceVersionCheckKind) check_service_version(state, outcome.note);
  if (outcome.notice) {
    TaskNotice shown = *outcome.notice;
    if (outcome.kind == kSelfTestKind)
      show_toast(shown.level, shown.title, shown.body);
    else
      show_throttled_notice(shown.level, shown.title, std::move(shown.body));
  }
  return std::move(outcome.notice);
}

void reset_notice_throttle_for_tests() {
  auto& throttle = notice_throttle();
  std::lock_guard lock(throttle.mutex);
  throttle.entries.clear();
}

namespace {

constexpr std::string_view kHelloMark = "\"hello.hello\"";

// The protocol of one connection: each line an envelope, answered in turn. A connection that said
// hello (the mark anywhere in a line is enough) and ends abnormally is logged; the one that holds
// the plugin channel lets go of it when it ends.
class ServiceSession final : public LineSession {
 public:
  ServiceSession(AppStateHandle state, std::shared_ptr<LineQueue> own_tx)
      : state_(std::move(state)), own_tx_(std::move(own_tx)) {}

  // The reply to one line, encoded, or none.
  std::optional<std::string> answer(std::string_view raw) override {
    std::string_view line = trim_unicode_whitespace(raw);
    if (line.empty()) return std::nullopt;
    if (line.find(kHelloMark) != std::string_view::npos) plugin_mark_ = true;

    std::optional<Envelope> reply;
    auto parsed = read_envelope(line);
    if (auto* fault = std::get_if<std::string>(&parsed)) {
      write_log("ipc", "bad json: " + *fault);
      reply = make_text_envelope("error.badMessage", "unparsable envelope");
    } else {
      auto& env = std::get<Envelope>(parsed);
      if (env.v != 1)
        reply = make_text_envelope("error.unsupportedVersion", "drop whole message");
      else
        reply = handle_envelope(env, *state_, own_tx_);
    }
    if (!reply) return std::nullopt;
    return encode_envelope(*reply);
  }

  void ended(const std::optional<std::string>& exit_reason) override {
    bool emptied = state_->plugin_tx.with([&](std::shared_ptr<LineQueue>& slot) {
      if (slot != own_tx_) return false;
      slot.reset();
      return true;
    });
    if (emptied) {
      write_log("ipc", "plugin channel closed → tray goes offline (read exit: " + exit_reason.value_or("eof") + ")");
    } else if (exit_reason && plugin_mark_) {
      write_log("ipc", "conn closed abnormally: " + *exit_reason);
    }
  }

 private:
  AppStateHandle state_;
  std::shared_ptr<LineQueue> own_tx_;
  bool plugin_mark_ = false;
};

}  // namespace

SessionFactory service_sessions(AppStateHandle state) {
  return [state = std::move(state)](const std::shared_ptr<LineQueue>& own_tx) -> std::unique_ptr<LineSession> {
    return std::make_unique<ServiceSession>(state, own_tx);
  };
}

void serve_ipc(Runtime& runtime, AppStateHandle state) { serve_lines(runtime, service_sessions(std::move(state))); }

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
  return make_text_envelope("error.unknownType", type);
}
