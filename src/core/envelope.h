// Envelope: one JSON line of the local TCP protocol, its strict reader, its writer and message ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/clock.h"

// The message types of the local TCP protocol, named once.
namespace message_type {
// What peers send.
inline constexpr std::string_view kHello = "hello.hello";
inline constexpr std::string_view kPing = "hello.ping";
inline constexpr std::string_view kAuthSnapshot = "auth.snapshot";
inline constexpr std::string_view kNotifyShow = "notify.show";
inline constexpr std::string_view kTaskReport = "task.report";
// What the service sends.
inline constexpr std::string_view kHelloAck = "hello.ack";
inline constexpr std::string_view kPong = "hello.pong";
inline constexpr std::string_view kAuthAck = "auth.ack";
inline constexpr std::string_view kNotifyResult = "notify.result";
inline constexpr std::string_view kTaskAck = "task.ack";
inline constexpr std::string_view kTaskDispatch = "task.dispatch";
inline constexpr std::string_view kBadMessage = "error.badMessage";
inline constexpr std::string_view kUnsupportedVersion = "error.unsupportedVersion";
inline constexpr std::string_view kUnknownType = "error.unknownType";
}  // namespace message_type

struct Envelope {
  uint8_t v = 1;
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> reply_to;  // JSON key "replyTo"
  uint64_t ts = 0;
  std::optional<nlohmann::json> data;  // never holds a JSON null when read (make_envelope may set one)
};

// The reader's description of the record (json.h): v and type required, ts 0 when missing,
// id / replyTo / data none when missing or null; the array form takes them in this order.
namespace json { template <class T> struct Record; }
const json::Record<Envelope>& json_record(const Envelope*);

// Reads one (already trimmed) line. On failure the string is the reader's description of the
// fault ("invalid type: ..., expected struct Envelope at line 1 column 3", ...).
std::variant<Envelope, std::string> read_envelope(std::string_view line);

// One line of compact JSON, no line feed; the empty text if it cannot be encoded.
std::string encode_envelope(const Envelope& env);

std::string make_message_id();  // "m_{now}_{counter}"
Envelope make_envelope(std::string_view type, nlohmann::json data);
Envelope make_text_envelope(std::string_view type, std::string message);
Envelope make_reply_envelope(const Envelope& request, std::string_view type, nlohmann::json data);
// A task.dispatch for the extension: data {"kind", "payload", "taskId": "t_{now}_{id_suffix}"}.
Envelope make_task_dispatch(const std::string& kind, std::string_view id_suffix, nlohmann::json payload);
