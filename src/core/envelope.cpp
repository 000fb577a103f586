// The Envelope record's reader and writer, its constructors and message ids.
#include "core/envelope.h"

#include <atomic>

#include "base/json.h"

namespace {

// Shared by every thread that makes ids and never reset, so two ids made in the same millisecond
// still differ.
std::atomic<uint64_t> message_counter{0};

}  // namespace

const json::Record<Envelope>& json_record(const Envelope*) {
  // Built once on first use and shared by read_envelope; ts is the only field given a default when
  // missing.
  static const json::Record<Envelope> record{
      "Envelope",
      {json::field("v", &Envelope::v), json::field("type", &Envelope::type),
       json::field("id", &Envelope::id), json::field("replyTo", &Envelope::reply_to),
       json::field_or_default("ts", &Envelope::ts), json::field("data", &Envelope::data)}};
  return record;
}

std::variant<Envelope, std::string> read_envelope(std::string_view line) {
  return json::read<Envelope>(line);
}

std::string encode_envelope(const Envelope& env) {
  try {
    // Written by hand in the order v, type, id, replyTo, ts, data, leaving out absent optionals;
    // an exception from quoting or compacting turns into the empty text.
    std::string out = "{\"v\":" + std::to_string(env.v) + ",\"type\":" + json::quote(env.type);
    if (env.id) out += ",\"id\":" + json::quote(*env.id);
    if (env.reply_to) out += ",\"replyTo\":" + json::quote(*env.reply_to);
    out += ",\"ts\":" + std::to_string(env.ts);
    if (env.data) out += ",\"data\":" + json::compact(*env.data);
    out += '}';
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::string make_message_id() {
  const uint64_t seq = message_counter.fetch_add(1, std::memory_order_seq_cst);
  return "m_" + std::to_string(get_now_ms()) + "_" + std::to_string(seq);
}

Envelope make_envelope(std::string_view type, nlohmann::json data) {
  Envelope env;
  env.v = 1;
  env.type = type;
  env.id = make_message_id();
  env.ts = get_now_ms();
  env.data = std::move(data);
  return env;
}

Envelope make_text_envelope(std::string_view type, std::string message) {
  return make_envelope(type, nlohmann::json(std::move(message)));
}

Envelope make_reply_envelope(const Envelope& request, std::string_view type, nlohmann::json data) {
  Envelope env = make_envelope(type, std::move(data));
  // The reply gets a new id of its own; only replyTo carries the request's id, and none when the
  // request had none.
  env.reply_to = request.id;
  return env;
}

Envelope make_task_dispatch(const std::string& kind, std::string_view id_suffix, nlohmann::json payload) {
  // The task id joins the current millisecond with the caller's suffix; the envelope still gets
  // its own message id from make_envelope.
  const std::string task_id = "t_" + std::to_string(get_now_ms()) + "_" + std::string(id_suffix);
  return make_envelope(message_type::kTaskDispatch, {{"kind", kind}, {"payload", std::move(payload)}, {"taskId", task_id}});
}
