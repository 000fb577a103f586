// Each incoming message type handled and answered, and the notice throttle.
#include "core/handler.h"

#include <chrono>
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

Envelope on_hello(const Envelope& req, AppState& state, const std::shared_ptr<LineQueue>& own_tx);
Envelope on_ping(const Envelope& req, AppState& state);
std::optional<Envelope> on_auth_snapshot(const Envelope& req, AppState& state);
LaterEnvelope on_notify_show(const Envelope& req);
Envelope on_task_report(const Envelope& req, AppState& state);
void show_throttled_notice(AppState& state, const std::string& level, const std::string& title, std::string body);

}  // namespace

// Chooses the handler by exact type text. Every type gets an answer except an auth.snapshot that
// is itself a reply; notify.show's answer is a LaterEnvelope that the session runs.
std::variant<std::optional<Envelope>, LaterEnvelope> handle_envelope(const Envelope& request, AppState& state,
                                                                     const std::shared_ptr<LineQueue>& own_tx) {
  namespace type = message_type;
  const std::string& t = request.type;
  if (t == type::kHello) return on_hello(request, state, own_tx);
  if (t == type::kPing) return on_ping(request, state);
  if (t == type::kAuthSnapshot) return on_auth_snapshot(request, state);
  if (t == type::kNotifyShow) return on_notify_show(request);
  if (t == type::kTaskReport) return on_task_report(request, state);
  // Any other type is answered with error.unknownType carrying the type as its text; the session
  // logs these through its burst limiter.
  return make_text_envelope(type::kUnknownType, t);
}

namespace {

constexpr std::string_view kHelloMark = "\"hello.hello\"";

// The log lines of one kind that a peer's lines can make the service write over and over: once
// kLogBurst of them are written in a window of kLogBurstWindowMs, further ones in it are counted,
// not written, and one line says how many were left out when the next window starts or the
// connection ends.
constexpr uint32_t kLogBurst = 10;
constexpr uint64_t kLogBurstWindowMs = 60'000;

class LogBurst {
 public:
  explicit LogBurst(std::string head) : head_(std::move(head)) {}
  void write(const std::string& text) {
    const uint64_t now = get_now_ms();
    // A window ends after kLogBurstWindowMs, or when the clock went backwards, and the left-out
    // count is written before the new window opens. For 14 bad lines in 60 s, 10 are written, then
    // "… 4 more like this" at the next line after the window or at connection end.
    if (written_ > 0 && (now < window_start_ || now - window_start_ >= kLogBurstWindowMs)) {
      flush();
      written_ = 0;
    }
    // written_ is zero only for the first line or just after a reset, so each window starts at the
    // line that opens it rather than on a fixed grid.
    if (written_ == 0) window_start_ = now;
    if (written_ < kLogBurst) {
      ++written_;
      write_log("ipc", head_ + text);
    } else {
      ++left_out_;
    }
  }
  void flush() {
    if (left_out_ == 0) return;
    write_log("ipc", head_ + "… " + std::to_string(left_out_) + " more like this");
    left_out_ = 0;
  }

 private:
  const std::string head_;
  uint64_t window_start_ = 0;
  uint32_t written_ = 0;
  uint64_t left_out_ = 0;
};

// The protocol of one connection: each line an envelope, answered in turn. A connection that said
// hello (the mark anywhere in a line is enough) and ends abnormally is logged; the one that holds
// the plugin channel lets go of it when it ends. Bad lines and unknown types are logged in bursts.
class ServiceSession final : public LineSession {
 public:
  ServiceSession(AppStateHandle state, std::shared_ptr<LineQueue> own_tx)
      : state_(std::move(state)), own_tx_(std::move(own_tx)) {}

  // The reply to one line, encoded, or none; notify.show's comes later.
  Answer answer(std::string_view raw) override {
    // Whitespace around the line, Unicode included, is dropped before parsing; a blank line gets
    // no reply.
    std::string_view line = trim_unicode_whitespace(raw);
    if (line.empty()) return std::nullopt;
    // The mark is searched for in the text before parsing, so even a line that fails to parse
    // marks the connection for the abnormal-close log.
    if (line.find(kHelloMark) != std::string_view::npos) plugin_mark_ = true;

    std::optional<Envelope> reply;
    auto parsed = read_envelope(line);
    if (auto* fault = std::get_if<std::string>(&parsed)) {
      bad_json_.write(*fault);
      reply = make_text_envelope(message_type::kBadMessage, "unparsable envelope");
    } else {
      auto& env = std::get<Envelope>(parsed);
      // Only version 1 is handled; any other v is refused without looking at the type.
      if (env.v != 1) {
        reply = make_text_envelope(message_type::kUnsupportedVersion, "drop whole message");
      } else {
        auto handled = handle_envelope(env, *state_, own_tx_);
        // notify.show leaves this line's answer to the delayed reply, which encoded() builds with
        // its time limit.
        if (auto* later = std::get_if<LaterEnvelope>(&handled)) return encoded(std::move(*later));
        reply = std::move(std::get<std::optional<Envelope>>(handled));
        if (reply && reply->type == message_type::kUnknownType) unknown_type_.write(env.type);
      }
    }
    if (!reply) return std::nullopt;
    return encode_envelope(*reply);
  }

  void ended(const std::optional<std::string>& exit_reason) override {
    bad_json_.flush();
    unknown_type_.flush();
    // The slot is cleared only if it still holds this connection's queue; a connection whose hello
    // came later has taken it over and keeps it.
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
  static LaterReply encoded(LaterEnvelope later) {
    // Turns the Envelope callbacks into text callbacks: deliver gets the encoded reply when the
    // toast answers, and the timeout answer is encoded up front for kNotifyResultTimeout.
    return {[start = std::move(later.start)](std::function<void(std::optional<std::string>)> deliver) {
              start([deliver = std::move(deliver)](Envelope reply) { deliver(encode_envelope(reply)); });
            },
            kNotifyResultTimeout, encode_envelope(later.on_timeout)};
  }

  AppStateHandle state_;
  std::shared_ptr<LineQueue> own_tx_;
  bool plugin_mark_ = false;
  LogBurst bad_json_{"bad json: "};
  LogBurst unknown_type_{"unknown type: "};
};

Envelope on_hello(const Envelope& req, AppState& state, const std::shared_ptr<LineQueue>& own_tx) {
  // Each text is cut before it is kept, as the board's are.
  auto text = [&](std::string_view key, std::string_view fallback) {
    // A key that member() does not return as text takes the fallback; every text is cut to
    // kMaxRecordText before it is logged or recorded.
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
  // This connection's queue becomes the plugin channel and replaces any earlier holder, whose
  // ended() then finds the slot no longer its own.
  state.plugin_tx.with([&](std::shared_ptr<LineQueue>& slot) { slot = own_tx; });

  // Whole seconds since state.started on the steady clock, so a change of the wall clock does not
  // affect uptimeSec.
  auto uptime = std::chrono::steady_clock::now() - state.started;
  auto uptime_sec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  nlohmann::json data = {
      {"capabilities", {"registry", "auth", "notify", "task", "mcp"}},
      {"serviceVersion", kAppVersion},
      {"uptimeSec", uptime_sec},
  };
  return make_reply_envelope(req, message_type::kHelloAck, std::move(data));
}

Envelope on_ping(const Envelope& req, AppState& state) {
  if (auto browser = json::member<std::string_view>(req.data, "browser")) touch_browser(state, *browser);
  return make_reply_envelope(req, message_type::kPong, nlohmann::json{{"ts", get_now_ms()}});
}

std::optional<Envelope> on_auth_snapshot(const Envelope& req, AppState& state) {
  // Absent or JSON-null data leaves the stored snapshot untouched; otherwise the whole data
  // replaces it, and nickname and loggedIn are read only for the log line.
  if (req.data && !req.data->is_null()) {
    std::string nickname = json::member<std::string>(req.data, "nickname").value_or("<null>");
    bool logged_in = json::member<bool>(req.data, "loggedIn").value_or(false);
    write_log("auth", std::string("snapshot saved (loggedIn=") + (logged_in ? "true" : "false") +
                          ", nickname=" + nickname + ")");
    state.auth_snapshot.with([&](std::optional<nlohmann::json>& snapshot) { snapshot = *req.data; });
  }
  // A snapshot carrying replyTo is stored but gets no auth.ack.
  if (req.reply_to) return std::nullopt;
  return make_reply_envelope(req, message_type::kAuthAck, nlohmann::json{{"receivedAt", get_now_ms()}});
}

// The reply comes once the desktop has answered the toast, or counts it as not shown when it has
// not in time. Until then the toast keeps its cut texts and the request's id, nothing more of the
// request.
LaterEnvelope on_notify_show(const Envelope& req) {
  Envelope asked;
  asked.id = req.id;
  // Only the request's id is copied into asked, so what waits for the toast holds none of the
  // request's data; toastId is that id, or empty.
  auto result = [asked = std::move(asked)](bool shown) {
    return make_reply_envelope(asked, message_type::kNotifyResult,
                               nlohmann::json{{"shown", shown}, {"toastId", asked.id.value_or("")}});
  };
  auto text = [&](std::string_view key, std::string_view fallback) {
    return cut_text(json::member<std::string_view>(req.data, key).value_or(fallback), kMaxToastText);
  };
  // held is the byte count of the request id kept by the pending reply, passed to show_toast with
  // the texts.
  const std::size_t held = req.id ? req.id->size() : 0;
  auto start = [level = text("level", "info"), title = text("title", "Zelvo"), body = text("body", ""), result,
                held](std::function<void(Envelope)> reply) {
    show_toast(level, title, body, [result, reply = std::move(reply)](bool shown) { reply(result(shown)); }, held);
  };
  // result(false) is the answer for a toast that has not answered in time: notify.result with
  // shown false.
  return {std::move(start), result(false)};
}

Envelope on_task_report(const Envelope& req, AppState& state) {
  // Absent data is passed on as JSON null; the ack is ok true whatever the report held.
  handle_task_report(state, req.data ? *req.data : nlohmann::json());
  return make_reply_envelope(req, message_type::kTaskAck, nlohmann::json{{"ok", true}});
}

// Shows a task notice through the throttle, with the held-back count appended to the body.
void show_throttled_notice(AppState& state, const std::string& level, const std::string& title, std::string body) {
  std::optional<uint32_t> count = throttle_notice(state, level);
  if (!count) return;
  // For example, with 3 held back the body ends in "（另有 3 条同类）".
  if (*count > 0) body = body + "（另有 " + std::to_string(*count) + " 条同类）";
  show_toast(level, title, std::move(body));
}

}  // namespace

SessionFactory service_sessions(AppStateHandle state) {
  return [state = std::move(state)](const std::shared_ptr<LineQueue>& own_tx) -> std::unique_ptr<LineSession> {
    return std::make_unique<ServiceSession>(state, own_tx);
  };
}

void serve_ipc(Runtime& runtime, AppStateHandle state) { serve_lines(runtime, service_sessions(std::move(state))); }

// Keeps one entry per level. A level's first notice is shown with count 0; later ones within
// kNoticeWindowMs of the last shown are counted and not shown; the first after the window is shown
// with that count, which then resets.
std::optional<uint32_t> throttle_notice(AppState& state, const std::string& level) {
  const uint64_t now = get_now_ms();
  return state.notice_throttle.with([&](auto& entries) -> std::optional<uint32_t> {
    auto [it, inserted] = entries.try_emplace(level, NoticeThrottleEntry{now, 0});
    if (inserted) return 0u;
    NoticeThrottleEntry& entry = it->second;
    // A clock that went backwards gives elapsed 0, which falls inside the window and holds the
    // notice back.
    uint64_t elapsed = now > entry.last_shown_ms ? now - entry.last_shown_ms : 0;
    if (elapsed < kNoticeWindowMs) {
      ++entry.suppressed;
      return std::nullopt;
    }
    uint32_t count = entry.suppressed;
    entry.last_shown_ms = now;
    entry.suppressed = 0;
    return count;
  });
}

std::optional<TaskNotice> handle_task_report(AppState& state, const nlohmann::json& data) {
  TaskOutcome outcome = apply_task_report(state.board, data);
  // A version check is acted on only when its task reports done, and the report's note is what the
  // check reads.
  if (outcome.event == "done" && outcome.kind == kExtensionVersionCheckKind)
    check_extension_versions(state, outcome.note);
  if (outcome.event == "done" && outcome.kind == kServiceVersionCheckKind) check_service_version(state, outcome.note);
  if (outcome.notice) {
    TaskNotice shown = *outcome.notice;
    // Self-test notices always reach show_toast; every other kind goes through the per-level
    // throttle.
    if (outcome.kind == kSelfTestKind)
      show_toast(std::move(shown.level), std::move(shown.title), std::move(shown.body));
    else
      show_throttled_notice(state, shown.level, shown.title, std::move(shown.body));
  }
  // The notice is returned as the board produced it, whether or not the throttle let it be shown.
  return std::move(outcome.notice);
}
