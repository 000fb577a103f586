/*
 * read_envelope refuses every text with "not built", encode_envelope gives empty text and every
 * message id is "m_0_0"; the make_ functions only fill type, data and, for replies, replyTo.
 */
#include "envelope.h"
std::variant<Envelope, std::string> read_envelope(std::string_view) { return std::string("not built"); }
std::string encode_envelope(const Envelope&) { return {}; }
std::string make_message_id() { return "m_0_0"; }
Envelope make_envelope(std::string type, nlohmann::json data) { Envelope e; e.type = std::move(type); e.data = std::move(data); return e; }
Envelope make_text_envelope(std::string type, std::string message) { return make_envelope(std::move(type), std::move(message)); }
Envelope make_reply_envelope(const Envelope& r, std::string type, nlohmann::json data) { auto e = make_envelope(std::move(type), std::move(data)); e.reply_to = r.id; return e; }
