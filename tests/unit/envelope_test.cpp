// Envelope reading, encoding, constructors and message ids.
#include "base/json.h"
#include "core/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <set>

using ::testing::HasSubstr;

namespace {

// read_envelope answers a variant holding either an Envelope or an error text. On an error this
// records a non-fatal failure and returns a default Envelope, so the test goes on.
Envelope read_ok(std::string_view line) {
  auto r = read_envelope(line);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "read failed for " << line << ": " << *err;
    return {};
  }
  return std::get<Envelope>(r);
}

// The mirror of read_ok: a successful read is the failure, and the error text is returned for
// matching.
std::string read_err(std::string_view line) {
  auto r = read_envelope(line);
  if (std::holds_alternative<Envelope>(r)) {
    ADD_FAILURE() << "read succeeded for " << line;
    return {};
  }
  return std::get<std::string>(r);
}

// Brackets only; nested(3) gives "[[[]]]", three levels of arrays.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

// Only v and type are required. id, replyTo and data default to absent, and ts defaults to 0.
TEST(EnvelopeRead, MinimalObjectTakesDefaults) {
  Envelope e = read_ok(R"({"v":1,"type":"hello.ping"})");
  EXPECT_EQ(e.v, 1);
  EXPECT_EQ(e.type, "hello.ping");
  EXPECT_FALSE(e.id);
  EXPECT_FALSE(e.reply_to);
  EXPECT_EQ(e.ts, 0u);
  EXPECT_FALSE(e.data);
}

TEST(EnvelopeRead, AllFieldsAnyKeyOrderUnknownKeysSkipped) {
  Envelope e = read_ok(
      R"({"data":{"b":[1,2],"a":null},"extra":[1,{"a":2}],"ts":18446744073709551615,)"
      R"("replyTo":"r\u00e9","id":"m_1","type":"task.report","v":255})");
  EXPECT_EQ(e.v, 255);
  EXPECT_EQ(e.type, "task.report");
  EXPECT_EQ(e.id, "m_1");
  EXPECT_EQ(e.reply_to, "r\xC3\xA9");
  EXPECT_EQ(e.ts, UINT64_MAX);
  ASSERT_TRUE(e.data);
  EXPECT_EQ(*e.data, nlohmann::json::parse(R"({"a":null,"b":[1,2]})"));
}

// A JSON null in an optional field reads the same as leaving the key out.
TEST(EnvelopeRead, NullsMeanNone) {
  Envelope e = read_ok(R"({"v":1,"type":"x","data":null,"id":null,"replyTo":null})");
  EXPECT_FALSE(e.data);
  EXPECT_FALSE(e.id);
  EXPECT_FALSE(e.reply_to);
}

// The array form lists the fields by position: v, type, id, replyTo, ts, data. A shorter array may
// stop after type, and null in a slot leaves that field absent.
TEST(EnvelopeRead, ArrayForm) {
  Envelope e = read_ok(R"([1,"hello.ping"])");
  EXPECT_EQ(e.type, "hello.ping");
  EXPECT_EQ(e.ts, 0u);
  Envelope full = read_ok(R"([2,"a","i",null,7,{"k":1}])");
  EXPECT_EQ(full.v, 2);
  EXPECT_EQ(full.id, "i");
  EXPECT_FALSE(full.reply_to);
  EXPECT_EQ(full.ts, 7u);
  EXPECT_EQ(full.data, nlohmann::json({{"k", 1}}));
}

// Each case gives a substring of the expected error. The wording names the field, the offending
// value and the expected type. -0 and 1e0 are rejected, so v must be written as a plain integer.
TEST(EnvelopeRead, Failures) {
  struct Case {
    const char* line;
    const char* fault;  // a part of the description
  };
  const Case cases[] = {
      {R"({"v":1,"type":"x","v":1})", "duplicate field `v`"},
      {R"({"v":1,"type":"x","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"({"v":256,"type":"x"})", "invalid value: integer `256`, expected u8"},
      {R"({"v":-1,"type":"x"})", "invalid value: integer `-1`, expected u8"},
      {R"({"v":-0,"type":"x"})", "expected u8"},
      {R"({"v":1.0,"type":"x"})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"v":1e0,"type":"x"})", "expected u8"},
      {R"({"v":"1","type":"x"})", "invalid type: string \"1\", expected u8"},
      {R"({"v":null,"type":"x"})", "invalid type: null, expected u8"},
      {R"({"v":1,"type":"x","ts":null})", "invalid type: null, expected u64"},
      {R"({"v":1,"type":"x","ts":-5})", "expected u64"},
      {R"({"v":1,"type":"x","ts":18446744073709551616})", "expected u64"},
      {R"({"v":1,"type":"x","ts":1.5})", "expected u64"},
      {R"({"v":1,"type":7})", "invalid type: integer `7`, expected a string"},
      {R"({"v":1,"type":"x","id":5})", "expected a string"},
      {R"({"v":1,"type":"x","replyTo":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"v":1})", "missing field `type`"},
      {R"({"type":"x"})", "missing field `v`"},
      {R"({"V":1,"type":"x"})", "missing field `v`"},
      {R"([1])", "invalid length 1, expected struct Envelope with 6 elements"},
      {R"([])", "invalid length 0, expected struct Envelope with 6 elements"},
      {R"([1,"a",null,null,0,{},7])", "invalid length 7, expected struct Envelope with 6 elements"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Envelope"},
      {R"(5)", "expected struct Envelope"},
      {R"(null)", "expected struct Envelope"},
      {R"({"v":1,"type":"x"} x)", "trailing characters"},
      {R"({"v":1,"type":"x"}{})", "trailing characters"},
      {R"({"v":1,"type":"x","extra":[1,}})", "expected value"},
      {R"({"v":1,"type":"x")", "EOF while parsing an object"},
      {R"({"v":1,"type":"x})", "EOF while parsing a string"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{\"v\":1,\"type\":\"x\"}", "expected value"},
      {"{\"v\":1,\"type\":\"\xFF\"}", "invalid unicode code point"},
      {"{\"v\":1,\"type\":\"a\nb\"}", "control character"},
      {R"({"v":1,"type":"\ud800"})", "invalid unicode code point"},
      {R"({'v':1})", "key must be a string"},
      {R"({"v" 1})", "expected `:`"},
      {R"({"v":1 "type":"x"})", "expected `,` or `}`"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(read_err(c.line), HasSubstr(c.fault)) << c.line;
  }
}

TEST(EnvelopeRead, FaultNamesThePosition) {
  // The full text appends " at line L column C". For the duplicate v, column 21 is the closing
  // quote of the second "v" key. A bad value is reported at its last character (column 8 in both
  // value cases). A missing field is reported at the closing brace (column 7).
  EXPECT_EQ(read_err(R"({"v":1,"type":"x","v":1})"), "duplicate field `v` at line 1 column 21");
  EXPECT_EQ(read_err(R"({"v":"x"})"), "invalid type: string \"x\", expected u8 at line 1 column 8");
  EXPECT_EQ(read_err(R"({"v":256})"), "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(read_err("{\"v\":1}"), "missing field `type` at line 1 column 7");
}

TEST(EnvelopeRead, NestingLimitCountsTheEnvelope) {
  // The envelope is level 1, so data may hold 126 levels.
  EXPECT_TRUE(read_ok(R"({"v":1,"type":"x","data":)" + nested(126) + "}").data);
  EXPECT_THAT(read_err(R"({"v":1,"type":"x","data":)" + nested(127) + "}"),
              HasSubstr("recursion limit exceeded"));
  std::string objects;
  for (int i = 0; i < 126; ++i) objects += R"({"a":)";
  objects += "1" + std::string(126, '}');
  EXPECT_TRUE(read_ok(R"({"v":1,"type":"x","data":)" + objects + "}").data);
  // Inside a skipped value the depth is not limited.
  EXPECT_EQ(read_ok(R"({"v":1,"type":"x","skip":)" + nested(100000) + "}").type, "x");
}

TEST(EnvelopeRead, SurvivesHostileInput) {
  // As an envelope, a million '[' fails at the first element, which must be v, before depth is
  // reached. The bare json::parse of the same text stops at the 128th bracket, column 128.
  EXPECT_THAT(read_err(std::string(1'000'000, '[')), HasSubstr("expected u8"));
  EXPECT_THAT(std::get<std::string>(json::parse(std::string(1'000'000, '['))),
              HasSubstr("recursion limit exceeded at line 1 column 128"));
  // A million '{' fails at the second byte, where a key must start.
  EXPECT_THAT(read_err(std::string(1'000'000, '{')), HasSubstr("key must be a string"));
  // A skipped value cut off deep inside ends in an EOF error.
  EXPECT_THAT(read_err(R"({"v":1,"type":"x","skip":)" + std::string(1'000'000, '[')), HasSubstr("EOF"));
  // Random bytes and random cuts of a valid line never crash and never read as something else.
  const std::string valid = R"({"v":1,"type":"hello.hello","id":"a","data":{"browser":"edge","n":[1,2.5,null,true]}})";
  // A fixed seed and a linear congruential step give the same inputs on every run, so a failing
  // line can be reproduced.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    // Takes a prefix of 0 to the full length, then replaces up to three bytes with the top byte of
    // the next random value.
    std::string line = valid.substr(0, next() % (valid.size() + 1));
    for (int k = next() % 4; k > 0 && !line.empty(); --k) line[next() % line.size()] = static_cast<char>(next() >> 24);
    auto r = read_envelope(line);
    if (std::holds_alternative<Envelope>(r)) {
      // Whatever reads must have been a well-formed envelope: encoding it gives a readable line.
      EXPECT_TRUE(std::holds_alternative<Envelope>(read_envelope(encode_envelope(std::get<Envelope>(r))))) << line;
    }
  }
  // Pure random lines of up to 63 bytes; the result is ignored, and the call only has to return.
  for (int round = 0; round < 2000; ++round) {
    std::string junk(next() % 64, '\0');
    for (char& ch : junk) ch = static_cast<char>(next() >> 24);
    (void)read_envelope(junk);
  }
}

// Fields are written in a fixed order: v, type, id, replyTo, ts, data. Absent id, replyTo and data
// are left out, but ts is always written and v defaults to 1.
TEST(EnvelopeEncode, FieldOrderAndAbsentFields) {
  Envelope e;
  e.v = 1;
  e.type = "hello.pong";
  e.id = "m_5_0";
  e.reply_to = "wd_9";
  e.ts = 5;
  e.data = nlohmann::json{{"ts", 9}};
  EXPECT_EQ(encode_envelope(e), R"({"v":1,"type":"hello.pong","id":"m_5_0","replyTo":"wd_9","ts":5,"data":{"ts":9}})");
  Envelope bare;
  bare.type = "x";
  EXPECT_EQ(encode_envelope(bare), R"({"v":1,"type":"x","ts":0})");
}

TEST(EnvelopeEncode, PayloadKeysSortedAndEscaping) {
  nlohmann::json data = nlohmann::json::object();
  data["uptimeSec"] = 3;
  data["serviceVersion"] = "1.6.2";
  data["capabilities"] = nlohmann::json::array({"b", "a"});
  data["text"] = std::string("a\"b\\c/d\n\t\b\f\r\x01\x1f\x7f 中文 é");
  Envelope e;
  e.type = "t";
  e.data = data;
  EXPECT_EQ(encode_envelope(e),
            "{\"v\":1,\"type\":\"t\",\"ts\":0,\"data\":{\"capabilities\":[\"b\",\"a\"],"
            "\"serviceVersion\":\"1.6.2\",\"text\":\"a\\\"b\\\\c/d\\n\\t\\b\\f\\r\\u0001\\u001f\x7f"
            " 中文 é\",\"uptimeSec\":3}}");
}

// make_envelope's id, ts and data survive encoding and reading back unchanged.
TEST(EnvelopeEncode, RoundTripsThroughTheReader) {
  Envelope e = make_envelope("task.dispatch", {{"kind", "test.ping"}, {"payload", nlohmann::json::object()}});
  Envelope back = std::get<Envelope>(read_envelope(encode_envelope(e)));
  EXPECT_EQ(back.type, e.type);
  EXPECT_EQ(back.id, e.id);
  EXPECT_EQ(back.ts, e.ts);
  EXPECT_EQ(back.data, e.data);
}

// A string holding invalid UTF-8 cannot be encoded, and the whole result is empty text rather than
// a partial line.
TEST(EnvelopeEncode, UnencodableGivesEmptyText) {
  Envelope e;
  e.type = "x";
  e.data = std::string("\xFF");
  EXPECT_EQ(encode_envelope(e), "");
}

TEST(EnvelopeMake, Constructors) {
  // With the clock fixed at 1234, ts is 1234 and the id starts "m_1234_". A null payload given to
  // make_envelope is kept as JSON null, so data is present. An absent replyTo is not written.
  set_clock_for_tests([] { return uint64_t{1234}; });
  Envelope plain = make_envelope("task.dispatch", nullptr);
  EXPECT_EQ(plain.v, 1);
  EXPECT_EQ(plain.ts, 1234u);
  EXPECT_FALSE(plain.reply_to);
  ASSERT_TRUE(plain.data);  // a given null is kept
  EXPECT_THAT(*plain.id, ::testing::StartsWith("m_1234_"));
  EXPECT_EQ(encode_envelope(plain).find("replyTo"), std::string::npos);

  Envelope text = make_text_envelope("error.badMessage", "unparsable envelope");
  EXPECT_EQ(text.data, nlohmann::json("unparsable envelope"));

  // make_reply_envelope copies the request's id into reply_to. A request without an id gives a
  // reply with no replyTo, and the key is not written.
  Envelope request;
  request.id = "req-1";
  EXPECT_EQ(make_reply_envelope(request, "hello.pong", {}).reply_to, "req-1");
  Envelope anonymous;
  Envelope reply = make_reply_envelope(anonymous, "hello.pong", nlohmann::json::object());
  EXPECT_FALSE(reply.reply_to);
  EXPECT_EQ(encode_envelope(reply).find("replyTo"), std::string::npos);
  set_clock_for_tests({});
}

TEST(EnvelopeMake, MessageIdsCountUpAtomically) {
  set_clock_for_tests([] { return uint64_t{0}; });
  // Ids have the form m_<clock>_<sequence>; seq parses the number after the last underscore.
  auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  const uint64_t first = seq(make_message_id());
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string id = make_message_id();
        EXPECT_EQ(id.rfind("m_0_", 0), 0u) << id;
        seen[t].push_back(seq(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // Four threads × 1000 ids give 4000 distinct numbers running exactly from first+1 to first+4000.
  // The counter is therefore shared and rises by one per id, with no gaps or repeats across
  // threads.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), first + 1);
  EXPECT_EQ(*all.rbegin(), first + 4000);
  set_clock_for_tests({});
}
