// The record layer on its own: nested records, lists, optional and defaulted fields, u8/u64
// ranges and the depth rule counted from the record's own object; the streaming reader's faults,
// their positions, and what deep or long input costs it.
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "core/envelope.h"
#include "platform/thread.h"

namespace {
// Bytes taken from the heap on this thread while a test points this at a counter.
thread_local size_t* allocated = nullptr;
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps its own operator new (and its checks of new against delete): nothing is
// counted there.
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
// Every unaligned form of new and delete, replaced together so that they stay one pair: malloc's
// blocks, counted. (GCC cannot see that the pair matches.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* counted_malloc(std::size_t size) noexcept {
  if (allocated) *allocated += size;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace
void* operator new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

using ::testing::HasSubstr;

namespace test_records {

struct Item {
  std::string name;
  uint64_t at = 0;
};

struct Book {
  uint64_t total = 0;
  std::deque<Item> items;
  std::optional<bool> flag;
  uint8_t level = 9;
  nlohmann::json extra;
};

const json::Record<Item>& json_record(const Item*) {
  static const json::Record<Item> r{"Item", {json::field("name", &Item::name), json::field("at", &Item::at)}};
  return r;
}

const json::Record<Book>& json_record(const Book*) {
  static const json::Record<Book> r{"Book",
                                    {json::field("total", &Book::total), json::field("items", &Book::items),
                                     json::field("flag", &Book::flag), json::field_or_default("level", &Book::level),
                                     json::field_or_default("extra", &Book::extra)}};
  return r;
}

}  // namespace test_records

using test_records::Book;

namespace {

std::string fault(std::string_view text) {
  auto r = json::read<Book>(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(read)";
}

}  // namespace

TEST(JsonRecord, NestedRecordsAndDefaults) {
  auto r = json::read<Book>(R"( {"items":[{"at":2,"name":"a"},["b",3]],"total":7,"x":{"y":[]}} )");
  ASSERT_TRUE(std::holds_alternative<Book>(r)) << std::get<std::string>(r);
  const Book& b = std::get<Book>(r);
  EXPECT_EQ(b.total, 7u);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[1].name, "b");
  EXPECT_EQ(b.items[1].at, 3u);
  EXPECT_FALSE(b.flag);
  EXPECT_EQ(b.level, 9);  // kept when missing
  EXPECT_TRUE(b.extra.is_null());

  auto arr = json::read<Book>(R"([1,[],true,4,{"k":1}])");
  ASSERT_TRUE(std::holds_alternative<Book>(arr));
  EXPECT_EQ(std::get<Book>(arr).flag, true);
  EXPECT_EQ(std::get<Book>(arr).level, 4);
  EXPECT_EQ(std::get<Book>(arr).extra, nlohmann::json({{"k", 1}}));
}

TEST(JsonRecord, Faults) {
  EXPECT_THAT(fault(R"({"total":1})"), HasSubstr("missing field `items`"));
  EXPECT_THAT(fault(R"({"total":1,"items":[{"name":"a"}]})"), HasSubstr("missing field `at`"));
  EXPECT_THAT(fault(R"({"total":1,"items":[5]})"), HasSubstr("invalid type: integer `5`, expected struct Item"));
  EXPECT_THAT(fault(R"({"total":1,"items":{}})"), HasSubstr("invalid type: map, expected a sequence"));
  EXPECT_THAT(fault(R"({"total":1,"items":[],"level":null})"), HasSubstr("invalid type: null, expected u8"));
  EXPECT_THAT(fault(R"({"total":1,"items":[],"flag":1})"), HasSubstr("expected a boolean"));
  EXPECT_THAT(fault(R"({"total":1,"items":[["a",1,2]]})"), HasSubstr("invalid length 3, expected struct Item with 2 elements"));
  EXPECT_THAT(fault(R"([1])"), HasSubstr("invalid length 1, expected struct Book with 5 elements"));
  EXPECT_THAT(fault(R"({"total":1,"items":[{"name":"a","at":1,"name":"b"}]})"), HasSubstr("duplicate field `name`"));
}

TEST(JsonRecord, DepthCountsFromTheRecordsObject) {
  // Book is level 1, so `extra` may hold 126 levels, wherever the record sits.
  const std::string ok = R"({"total":1,"items":[],"extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(fault(ok), "(read)");
  const std::string deep = R"({"total":1,"items":[],"extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_THAT(fault(deep), HasSubstr("recursion limit exceeded"));
}

TEST(JsonParse, AnyValue) {
  auto v = json::parse(R"({"b":1,"a":[-2,1.5,"x",null,false],"b":2})");
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(v));
  EXPECT_EQ(json::compact(std::get<nlohmann::json>(v)), R"({"a":[-2,1.5,"x",null,false],"b":2})");
  EXPECT_THAT(std::get<std::string>(json::parse("[1,]")), HasSubstr("expected value"));
  EXPECT_THAT(std::get<std::string>(json::parse("1e400")), HasSubstr("number out of range"));
  EXPECT_EQ(json::quote("a\"/\x02"), "\"a\\\"/\\u0002\"");
  EXPECT_EQ(json::pretty(nlohmann::ordered_json{{"z", 1}, {"a", nlohmann::ordered_json::array()}}),
            "{\n  \"z\": 1,\n  \"a\": []\n}");
}

namespace {

std::string parse_fault(std::string_view text) {
  auto r = json::parse(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(read)";
}

std::string envelope_fault(std::string_view text) {
  auto r = read_envelope(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(read)";
}

// Runs `body` on a thread with a small stack, so that any cost per level of nesting would crash.
void on_small_stack(const std::function<void()>& body) {
  ASSERT_EQ(platform::run_thread_and_join("small-stack", 128 * 1024, body), std::nullopt);
}

}  // namespace

TEST(JsonStream, SyntaxFaultsArePlacedAfterTheByteThatShowsThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"{\"a\":1,\n\"b\" 2}", "expected `:` at line 2 column 5"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
      {R"(["\q"])", "invalid escape at line 1 column 4"},
      {R"(["\)", "invalid escape at line 1 column 3"},
      {R"(["\ud800x"])", "invalid unicode code point at line 1 column 9"},
      {R"(["\ud800\u0041"])", "invalid unicode code point at line 1 column 14"},
      {R"(["\udc00"])", "invalid unicode code point at line 1 column 8"},
      {"[\"a\xE4\xB8\"]", "invalid unicode code point at line 1 column 6"},  // cut short by the quote
      {"[\"a\xC0\x80\"]", "invalid unicode code point at line 1 column 4"},
      {R"(["abc)", "EOF while parsing a string at line 1 column 5"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "expected value at line 1 column 4"},
      {"tru", "expected ident at line 1 column 3"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF" "1", "expected value at line 1 column 1"},
      // What the text itself says never changes the fault named.
      {R"(["; expected end of input" x)", "expected value at line 1 column 28"},
      {R"({"missing closing quote": tru)", "expected value at line 1 column 29"},
      // A NUL byte is not the end of the text.
      {std::string_view("{}\0x", 4), "trailing characters at line 1 column 3"},
      {std::string_view("[1,\0]", 5), "expected value at line 1 column 4"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(parse_fault(text), fault) << text;
}

TEST(JsonStream, TheFirstFaultInTheTextWins) {
  // A type fault stops the read before the broken rest is looked at, and a syntax fault inside a
  // skipped value stops it too.
  EXPECT_EQ(envelope_fault(R"({"v":"x")" + std::string(1 << 20, '}')),
            "invalid type: string \"x\", expected u8 at line 1 column 8");
  EXPECT_EQ(envelope_fault(R"({"v":1,"type":"x","extra":[1,2,}})"), "expected value at line 1 column 32");
  EXPECT_EQ(envelope_fault("{\"v\":1,\n\"type\":\"x\",\n\"v\":2}"), "duplicate field `v` at line 3 column 3");
  EXPECT_EQ(envelope_fault(R"({"v":1,"type":"x","ts":-0})"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 25");
  // Elements past the last field are still checked before the length fault.
  EXPECT_EQ(envelope_fault(R"([1,"a",null,null,0,{},7,[[)"), "EOF while parsing a list at line 1 column 26");
}

TEST(JsonStream, EscapesAreDecodedInValuesAndKeys) {
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\n\"\/\\", "\u0000", {"k\u0065y": 1}])");
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(v)) << std::get<std::string>(v);
  const nlohmann::json want = {"\xC3\xA9\xF0\x9F\x98\x80\n\"/\\", std::string(1, '\0'), {{"key", 1}}};
  EXPECT_EQ(std::get<nlohmann::json>(v), want);
  auto env = read_envelope(R"({"v":1,"t\u0079pe":"x"})");
  ASSERT_TRUE(std::holds_alternative<Envelope>(env));
  EXPECT_EQ(std::get<Envelope>(env).type, "x");
}

TEST(JsonStream, SkippedValuesCostNoMemory) {
  // Four MiB of array under an unknown key: only what is kept is allocated.
  std::string big = R"({"v":1,"type":"x","skip":[)";
  while (big.size() < (4u << 20)) big += R"({"k":[1,-2.5e3,"ab\n\u4e2d",true,null]},)";
  big += R"("last"],"data":{"n":1}})";
  size_t bytes = 0;
  allocated = &bytes;
  auto r = read_envelope(big);
  allocated = nullptr;
  ASSERT_TRUE(std::holds_alternative<Envelope>(r)) << std::get<std::string>(r);
  if (kCounting) {
    EXPECT_LT(bytes, 4096u);
  }

  // A broken byte at the very end of it is still found.
  big.back() = ']';
  EXPECT_THAT(envelope_fault(big), ::testing::HasSubstr("expected `,` or `}` at line 1 column " + std::to_string(big.size())));
}

TEST(JsonStream, SixteenMiBOfNestingCostsNoStack) {
  const size_t depth = 16u << 20;
  const std::string head = R"({"v":1,"type":"x","skip":)";
  std::string line = head + std::string(depth, '[') + std::string(depth, ']') + "}";
  on_small_stack([&] {
    size_t bytes = 0;
    allocated = &bytes;
    auto r = read_envelope(line);
    allocated = nullptr;
    EXPECT_TRUE(std::holds_alternative<Envelope>(r));
    if (kCounting) {
      EXPECT_LT(bytes, depth);  // a bit per level, grown by doubling
    }
    line.resize(head.size() + depth);
    EXPECT_EQ(envelope_fault(line), "EOF while parsing a list at line 1 column " + std::to_string(line.size()));
    EXPECT_EQ(parse_fault(std::string(depth, '[')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(envelope_fault(std::string(depth, '[')), "invalid type: sequence, expected u8 at line 1 column 2");
  });
}
