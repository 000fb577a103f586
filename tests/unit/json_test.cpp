// The record layer on its own: nested records, lists, optional and defaulted fields, u8/u64
// ranges and the depth rule counted from the record's own object.
#include "json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
