// Strict JSON record readers and the writer conventions shared by every file and message.
//
// Reading a record of fixed fields:
//
//   struct Persist { uint64_t total_done = 0; uint64_t total_failed = 0; std::deque<TaskRec> recent; };
//
//   // In the namespace of the type (found by argument-dependent lookup), before the first read:
//   inline const json::Record<TaskRec>& json_record(const TaskRec*) {
//     static const json::Record<TaskRec> record{"TaskRec", {
//         json::field("task_id", &TaskRec::task_id),   // required: a plain member
//         ...
//         json::field("updated_ms", &TaskRec::updated_ms)}};
//     return record;
//   }
//   inline const json::Record<Persist>& json_record(const Persist*) {
//     static const json::Record<Persist> record{"Persist", {
//         json::field("total_done", &Persist::total_done),
//         json::field("total_failed", &Persist::total_failed),
//         json::field("recent", &Persist::recent)}};   // a list of records
//     return record;
//   }
//
//   std::variant<Persist, std::string> r = json::read<Persist>(text);   // the string: the fault
//
// Rules of every read:
// - the whole text is exactly one JSON value (RFC 8259; white space around it; a byte-order mark
//   or a NUL byte is not white space);
// - a record reads from an object (keys matched exactly; unknown keys skipped with their value,
//   which must still be well-formed; a key given twice fails; a missing required field fails)
//   or from an array by position (missing trailing fields as if their key were missing; more
//   elements than fields fails); a record has at most 64 fields;
// - `json::field` makes a plain member required and a std::optional member optional (missing or
//   null: nullopt); `json::field_or_default` keeps the member's initial value when it is missing
//   (null still has to be of the member's type);
// - member types: bool, unsigned integers (uint8_t .. uint64_t: a JSON integer in range; negative
//   numbers, fractions and exponent forms fail), std::string (a JSON string), nlohmann::json (any
//   value, null included), std::optional / std::vector / std::deque of those, and other records;
// - arrays and objects nest at most 127 deep counted from the outermost value (its own object is
//   level 1); inside a skipped value the depth is not limited;
// - faults read like "invalid type: string \"x\", expected u8 at line 1 column 8", with the
//   expectation "struct Name" for a record and "struct Name with N elements" for its array form.
// A read is one pass over the text that stops at the first fault. It holds one bit per open array
// or object and the values it keeps; a skipped value costs nothing more, whatever its size or
// depth, and no nesting costs stack. No input makes a read crash or hang.
//
// Writing: nlohmann::json objects keep their keys sorted by bytes; `compact` and `pretty` give the
// system's JSON text (only '"', '\\' and controls escaped, \u00xx in lower case, UTF-8 as is, "/"
// kept). Records with a fixed field order are written through nlohmann::ordered_json.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace json {

inline constexpr int kMaxDepth = 127;

// The text read front to back, one event at a time: the typed readers below take each event as
// they need it, so the first fault in the text, of syntax or of type, is the one reported.
class Cursor {
 public:
  enum class Kind : uint8_t {
    Null, Bool, Unsigned, Negative, Float, String,
    BeginObject, Key, EndObject, BeginArray, EndArray,
    End,    // the text is complete
    Error,  // a syntax fault (it stays the current event)
  };

  explicit Cursor(std::string_view text);

  // The current event, read from the text when first asked for.
  Kind peek() {
    if (!loaded_) load();
    return kind_;
  }
  // The text of the current String or Key event.
  std::string_view text();
  void advance() {
    prev_pos_ = pos_;
    loaded_ = false;
  }

  // Each reader consumes exactly one value or fails (the fault is then kept in error()).
  bool read_bool(bool& out);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name);
  bool read_string(std::string& out);
  bool read_any(nlohmann::json& out);
  bool skip();       // one value of any depth, well-formed
  bool take_null();  // consumes a null and returns true; otherwise touches nothing

  // The current BeginObject or BeginArray, counted against the depth limit; and its end.
  bool enter();
  bool leave();

  // Set the fault "{message} at line L column C", placed where the current event ends (fail) or
  // where the event before it ended (fail_after: faults found once a container is closed); a
  // syntax fault at the current event is reported instead. Always return false.
  bool fail(std::string_view message);
  bool fail_after(std::string_view message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_value(std::string_view expected);
  // After the top value: anything but the end of the text is a fault.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  enum class State : uint8_t;
  enum class Token : uint8_t;

  void load();
  Token lex();
  Token scan_string();
  Token scan_number();
  bool value(Token t);
  void close();
  void push_open(bool array);
  bool open_back() const;
  void syntax_fault(Token t, State state);
  void set_fault(std::string_view message, uint64_t pos);
  std::string position_text(uint64_t pos) const;
  bool syntax_error();
  std::string describe_current();

  std::string_view src_;
  size_t at_ = 0;           // bytes of the text read so far
  State state_;
  // The open containers, innermost last, a bit each: set for an array.
  std::vector<uint64_t> open_bits_;
  size_t open_count_ = 0;
  int depth_ = 0;           // open containers counted against the depth limit

  // The last token read.
  uint64_t tok_end_ = 0;
  const char* tok_message_ = nullptr;
  bool tok_at_start_ = false;  // it begins at the first byte of the text

  // The current event.
  bool loaded_ = false;
  Kind kind_ = Kind::Null;
  bool flag_ = false;        // Bool: its value
  bool escaped_ = false;     // String, Key: the text holds escapes
  uint64_t num_ = 0;         // Unsigned, Negative (two's complement)
  double real_ = 0;          // Float
  size_t str_begin_ = 0;     // String, Key: the text between the quotation marks
  size_t str_end_ = 0;
  uint64_t pos_ = 0;         // where the event ends, for its faults
  uint64_t prev_pos_ = 0;    // where the event before it ended
  std::string unescaped_;    // the current text with its escapes decoded, when it has any

  std::string syntax_;       // the syntax fault, once found
  std::string error_;
};

// ---- records -------------------------------------------------------------------------------

template <class T>
struct Field {
  std::string_view key;
  bool required = true;
  std::function<bool(Cursor&, T&)> read;
};

template <class T>
struct Record {
  std::string_view name;  // "Envelope" gives "struct Envelope" and "struct Envelope with 6 elements"
  std::vector<Field<T>> fields;
};

template <class T>
concept HasRecord = requires(const T* p) {
  { json_record(p) };
};

template <class T> struct is_optional : std::false_type {};
template <class X> struct is_optional<std::optional<X>> : std::true_type {};

template <class U>
  requires std::unsigned_integral<U> && (!std::same_as<U, bool>)
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

inline bool read_value(Cursor& c, bool& out) { return c.read_bool(out); }
inline bool read_value(Cursor& c, std::string& out) { return c.read_string(out); }
inline bool read_value(Cursor& c, nlohmann::json& out) { return c.read_any(out); }

template <class U>
  requires std::unsigned_integral<U> && (!std::same_as<U, bool>)
bool read_value(Cursor& c, U& out) {
  uint64_t v = 0;
  if (!c.read_unsigned(v, std::numeric_limits<U>::max(), unsigned_name<U>())) return false;
  out = static_cast<U>(v);
  return true;
}

template <class X>
bool read_value(Cursor& c, std::optional<X>& out);
template <class X>
bool read_value(Cursor& c, std::vector<X>& out);
template <class X>
bool read_value(Cursor& c, std::deque<X>& out);
template <HasRecord T>
bool read_value(Cursor& c, T& out);

template <class X>
bool read_value(Cursor& c, std::optional<X>& out) {
  if (c.take_null()) {
    out.reset();
    return true;
  }
  X value{};
  if (!read_value(c, value)) return false;
  out = std::move(value);
  return true;
}

template <class List>
bool read_list(Cursor& c, List& out) {
  if (c.peek() != Cursor::Kind::BeginArray) return c.fail_invalid_type("a sequence");
  if (!c.enter()) return false;
  out.clear();
  while (c.peek() != Cursor::Kind::EndArray) {
    typename List::value_type element{};
    if (!read_value(c, element)) return false;
    out.push_back(std::move(element));
  }
  return c.leave();
}

template <class X>
bool read_value(Cursor& c, std::vector<X>& out) { return read_list(c, out); }
template <class X>
bool read_value(Cursor& c, std::deque<X>& out) { return read_list(c, out); }

// The fault of a record's array form with `count` elements.
bool fail_length(Cursor& c, std::string_view name, size_t count, size_t fields);

template <class T>
bool read_record(Cursor& c, const Record<T>& record, T& out) {
  const size_t n = record.fields.size();
  if (n > 64) return c.fail("a record has at most 64 fields");
  uint64_t seen = 0;
  const Cursor::Kind kind = c.peek();
  if (kind == Cursor::Kind::BeginObject) {
    if (!c.enter()) return false;
    while (c.peek() == Cursor::Kind::Key) {
      const std::string_view key = c.text();
      size_t i = 0;
      while (i < n && record.fields[i].key != key) ++i;
      if (i == n) {
        c.advance();
        if (!c.skip()) return false;
        continue;
      }
      if (seen >> i & 1) return c.fail("duplicate field `" + std::string(key) + "`");
      seen |= uint64_t{1} << i;
      c.advance();
      if (!record.fields[i].read(c, out)) return false;
    }
    if (!c.leave()) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!(seen >> i & 1) && record.fields[i].required)
        return c.fail_after("missing field `" + std::string(record.fields[i].key) + "`");
    }
    return true;
  }
  if (kind == Cursor::Kind::BeginArray) {
    if (!c.enter()) return false;
    size_t count = 0;
    for (; count < n && c.peek() != Cursor::Kind::EndArray; ++count) {
      if (!record.fields[count].read(c, out)) return false;
    }
    bool too_many = false;
    for (; c.peek() != Cursor::Kind::EndArray; ++count) {
      if (!c.skip()) return false;
      too_many = true;
    }
    if (!c.leave()) return false;
    for (size_t i = count; i < n && !too_many; ++i) too_many = record.fields[i].required;
    if (too_many) return fail_length(c, record.name, count, n);
    return true;
  }
  return c.fail_invalid_type("struct " + std::string(record.name));
}

template <HasRecord T>
bool read_value(Cursor& c, T& out) {
  return read_record(c, json_record(static_cast<const T*>(nullptr)), out);
}

// A field read into `member`: required unless the member is a std::optional.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member) {
  return Field<T>{key, !is_optional<M>::value,
                  [member](Cursor& c, T& obj) { return read_value(c, obj.*member); }};
}

// A field whose member keeps its initial value when the key (or the array element) is missing.
template <class T, class M>
Field<T> field_or_default(std::string_view key, M T::*member) {
  return Field<T>{key, false,
                  [member](Cursor& c, T& obj) { return read_value(c, obj.*member); }};
}

// Reads the whole text as one T: a record, or any value type listed above.
template <class T>
std::variant<T, std::string> read(std::string_view text) {
  try {
    Cursor c(text);
    T out{};
    if (!read_value(c, out) || !c.finish()) return c.error();
    return out;
  } catch (const std::bad_alloc&) {
    return std::string("out of memory while reading JSON");
  }
}

// Any JSON value, with the same syntax rules and depth limit.
inline std::variant<nlohmann::json, std::string> parse(std::string_view text) {
  return read<nlohmann::json>(text);
}

// The value of `key` when `value` is an object holding that key with a value of type T
// (std::string, bool, or std::string_view: a view of the string inside `value`, valid while it
// stands, so that a long text can be cut before it is copied); nullopt otherwise.
template <class T>
std::optional<T> member(const nlohmann::json& value, std::string_view key) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, bool>);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->template get<bool>();
  } else {
    if (it->is_string()) return it->template get_ref<const std::string&>();
  }
  return std::nullopt;
}
template <class T>
std::optional<T> member(const std::optional<nlohmann::json>& value, std::string_view key) {
  if (!value) return std::nullopt;
  return member<T>(*value, key);
}

// ---- writing -------------------------------------------------------------------------------

// What a writer does with a text that is not UTF-8: throw nlohmann::json::type_error, or write
// each invalid sequence as U+FFFD.
enum class Invalid { fail, replace };

// Compact text (no blanks).
template <class J>
std::string compact(const J& value, Invalid invalid = Invalid::fail) {
  return value.dump(-1, ' ', false,
                    invalid == Invalid::fail ? J::error_handler_t::strict : J::error_handler_t::replace);
}

// Pretty text, two blanks per level, no line feed at the end.
template <class J>
std::string pretty(const J& value, Invalid invalid = Invalid::fail) {
  return value.dump(2, ' ', false,
                    invalid == Invalid::fail ? J::error_handler_t::strict : J::error_handler_t::replace);
}

// A JSON string literal for `text` (quotation marks included).
std::string quote(std::string_view text, Invalid invalid = Invalid::fail);

}  // namespace json
