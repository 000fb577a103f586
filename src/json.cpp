/*
 * Turns JSON text into a flat list of tokens by driving nlohmann's SAX parser, then lets callers
 * walk that list with type-checked reads that report errors with a line and column. The Collector
 * receives each SAX event and appends a Token to the cursor's tokens_. It puts string and message
 * bytes into one shared strings_ buffer and stamps each token with the byte count that
 * CountingIterator has advanced so far. A successful parse ends the list with an End token; a
 * failed one leaves an Error token last, and the read methods stop at it and report its message.
 * Readers move through tokens_ by at_, counting nesting in depth_ against kMaxDepth.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace json {

namespace {

// Walks the text for nlohmann's lexer and counts the bytes it has taken, so that every token
// knows where in the text it ended.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies made by the lexer keep the same counter pointer, so every increment on any copy adds to
  // the one total owned by the Cursor constructor.
  CountingIterator(const char* p, size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, so the end iterator matches whatever count it carries.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  size_t* taken_ = nullptr;
};

// Lists the bytes that can appear inside a JSON number; push_number uses it to tell whether the
// last counted byte belongs to the number.
bool is_number_char(char ch) {
  return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
}

std::string format_float(double v) {
  // Integral values show a decimal point ("1.0"), the way the reader's messages name floats.
  char buf[64];
  // Integral values below 1e16 print in fixed form with no decimals, so 3.0 becomes "3" and then
  // "3.0". Fractional or larger values take the shortest round-trip form, for example 0.5 gives
  // "0.5".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    std::string s(buf, res.ptr);
    // The sign of zero comes from signbit, so -0.0 gives "-0.0" and 0.0 gives "0.0".
    if (s == "-0" || s == "0") s = std::signbit(v) ? "-0" : "0";
    return s + ".0";
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// Turns nlohmann's SAX events into the cursor's tokens.
class Collector {
 public:
  using Kind = Cursor::Kind;
  // taken_ is a reference to the constructor's live counter, so each token's pos is the number of
  // bytes consumed when its event fired.
  Collector(Cursor& c, const size_t& taken) : c_(c), taken_(taken) {}

  bool null() { return push(Kind::Null); }
  bool boolean(bool v) {
    Cursor::Token& t = push_token(Kind::Bool);
    t.flag = v;
    return done_value();
  }
  bool number_integer(int64_t v) {
    // Only negative integers arrive here; "-0" is kept as the float -0.0.
    if (v == 0) return number_float(-0.0, "-0");
    Cursor::Token& t = push_number(Kind::Negative);
    // The negative value is kept as its two's-complement bits; describe_current and read_any cast
    // it back to int64_t.
    t.num = static_cast<uint64_t>(v);
    return done_value();
  }
  bool number_unsigned(uint64_t v) {
    Cursor::Token& t = push_number(Kind::Unsigned);
    t.num = v;
    return done_value();
  }
  bool number_float(double v, const std::string&) {
    Cursor::Token& t = push_number(Kind::Float);
    // The double's bit pattern is stored in num and copied back out with memcpy wherever a Float
    // is read.
    std::memcpy(&t.num, &v, sizeof v);
    return done_value();
  }
  bool string(std::string& s) {
    push_string(Kind::String, s);
    return done_value();
  }
  // Returning false stops sax_parse with no Error token pushed, so the constructor then appends
  // "invalid JSON".
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) {
    push_token(Kind::BeginObject);
    // stack_ holds one bracket per open container: describe names the unfinished container from
    // its top, and an empty stack marks the root level for done_value.
    stack_.push_back('{');
    after_key_ = false;
    return true;
  }
  bool key(std::string& s) {
    push_string(Kind::Key, s);
    // A key sets after_key_, so input that ends right after a key is reported as a missing value
    // rather than an unfinished object.
    after_key_ = true;
    return true;
  }
  bool end_object() {
    push_token(Kind::EndObject);
    stack_.pop_back();
    return done_value();
  }
  bool start_array(size_t) {
    push_token(Kind::BeginArray);
    stack_.push_back('[');
    after_key_ = false;
    return true;
  }
  bool end_array() {
    push_token(Kind::EndArray);
    stack_.pop_back();
    return done_value();
  }
  bool parse_error(size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    add_error(describe(ex.what(), last_token), position);
    return false;
  }

  // For Error tokens len is the message's offset in strings_ and num its length, the reverse of
  // push_string; error_token reads them in that order.
  void add_error(const std::string& message, uint64_t pos) {
    Cursor::Token& t = push_token(Kind::Error);
    t.pos = pos;
    t.len = c_.strings_.size();
    c_.strings_ += message;
    t.num = message.size();
  }
  bool root_done() const { return root_done_; }

 private:
  Cursor::Token& push_token(Kind kind) {
    // pos starts at the bytes consumed so far; each caller fills num, len or flag afterwards.
    c_.tokens_.push_back(Cursor::Token{kind, false, taken_, 0, 0});
    return c_.tokens_.back();
  }
  Cursor::Token& push_number(Kind kind) {
    // The lexer reads one byte past a number (unless the text ended there).
    Cursor::Token& t = push_token(kind);
    // For "[12,3]" the first number fires with 4 bytes taken; byte 3 is ',', so pos drops to 3,
    // the end of "12". A number that ends the text keeps its count.
    if (t.pos > 0 && !is_number_char(c_.source_[t.pos - 1])) --t.pos;
    return t;
  }
  void push_string(Kind kind, const std::string& s) {
    Cursor::Token& t = push_token(kind);
    t.num = c_.strings_.size();
    t.len = s.size();
    c_.strings_ += s;
  }
  bool push(Kind kind) {
    push_token(kind);
    return done_value();
  }
  bool done_value() {
    after_key_ = false;
    // Set once the first top-level value is complete; from then on describe calls any error
    // "trailing characters".
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  // Checks nlohmann's message by substring in a fixed order and returns the first match. A message
  // with no match is passed through unchanged.
  std::string describe(std::string_view what, const std::string& last_token) const {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (root_done_ || has("; expected end of input")) return "trailing characters";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8") || has("surrogate")) return "invalid unicode code point";
    if (has("forbidden character after backslash") || has("must be followed by 4 hex digits"))
      return "invalid escape";
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    if (has("unexpected end of input")) {
      // "{\"a\":" ends after a key and gives "a value"; "[1," gives "a list"; "{\"a\":1," gives
      // "an object".
      if (stack_.empty() || after_key_) return "EOF while parsing a value";
      return stack_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (has("while parsing object key")) return "key must be a string";
    if (has("invalid literal")) {
      // Uses the first byte of the text the lexer stopped on: "tru" gives "expected ident", while
      // "x" gives "expected value".
      char first = last_token.empty() ? '\0' : last_token[0];
      return (first == 't' || first == 'f' || first == 'n') ? "expected ident" : "expected value";
    }
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object -")) return "expected `,` or `}`";
    if (has("while parsing array -")) return "expected `,` or `]`";
    if (has("while parsing value")) return "expected value";
    return std::string(what);
  }

  Cursor& c_;
  const size_t& taken_;
  std::string stack_;
  bool after_key_ = false;
  bool root_done_ = false;
};

Cursor::Cursor(std::string_view text) : source_(text) {
  size_t taken = 0;
  Collector collector(*this, taken);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // A byte-order mark is not white space (the lexer would skip it).
    collector.add_error("expected value", 1);
  } else {
    // Both ends share taken, so after a failure taken holds how far the lexer got, and that
    // becomes the position of "invalid JSON".
    CountingIterator first(text.data(), &taken), last(text.data() + text.size(), &taken);
    if (nlohmann::json::sax_parse(first, last, &collector, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false)) {
      // The End token sits at the text's length, so finish and fail can point at the end of input.
      Token& t = tokens_.emplace_back(Token{Kind::End});
      t.pos = text.size();
    } else if (tokens_.empty() || tokens_.back().kind != Kind::Error) {
      // Added only when no Error token was pushed, so a failed parse ends with exactly one Error
      // token.
      collector.add_error("invalid JSON", taken);
    }
  }
}

// Valid for String and Key tokens, whose num is the offset and len the length in strings_.
std::string_view Cursor::text() const {
  const Token& t = tokens_[at_];
  return std::string_view(strings_).substr(t.num, t.len);
}

std::string Cursor::position_text(uint64_t pos) const {
  if (pos > source_.size()) pos = source_.size();
  uint64_t line = 1, line_start = 0;
  for (uint64_t i = 0; i < pos; ++i) {
    if (source_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

// Always returns false, so callers can return its result directly.
bool Cursor::error_token() {
  const Token& t = tokens_[at_];
  error_ = strings_.substr(t.len, t.num) + position_text(t.pos);
  return false;
}

bool Cursor::fail(std::string_view message) {
  if (peek() == Kind::Error) return error_token();
  error_ = std::string(message) + position_text(tokens_[at_].pos);
  return false;
}

bool Cursor::fail_after(std::string_view message) {
  // Points at the token just consumed, for errors about a value already read; with nothing
  // consumed it uses the first token.
  error_ = std::string(message) + position_text(tokens_[at_ == 0 ? 0 : at_ - 1].pos);
  return false;
}

std::string Cursor::describe_current() const {
  const Token& t = tokens_[at_];
  switch (t.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return t.flag ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(t.num) + "`";
    case Kind::Negative: return "integer `" + std::to_string(static_cast<int64_t>(t.num)) + "`";
    case Kind::Float: {
      double v;
      std::memcpy(&v, &t.num, sizeof v);
      return "floating point `" + format_float(v) + "`";
    }
    case Kind::String: {
      nlohmann::json s = std::string(strings_.substr(t.num, t.len));
      // The dump adds quotes and escapes and replaces invalid UTF-8, so any stored bytes can
      // appear in the message.
      return "string " + s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Kind::BeginObject: return "map";
    case Kind::BeginArray: return "sequence";
    // Any other kind, End included, is named "end of input".
    default: return "end of input";
  }
}

bool Cursor::fail_invalid_type(std::string_view expected) {
  if (peek() == Kind::Error) return error_token();
  error_ = "invalid type: " + describe_current() + ", expected " + std::string(expected) +
           position_text(tokens_[at_].pos);
  return false;
}

bool Cursor::fail_invalid_value(std::string_view expected) {
  error_ = "invalid value: " + describe_current() + ", expected " + std::string(expected) +
           position_text(tokens_[at_].pos);
  return false;
}

bool Cursor::read_bool(bool& out) {
  if (peek() != Kind::Bool) return fail_invalid_type("a boolean");
  out = tokens_[at_].flag;
  advance();
  return true;
}

bool Cursor::read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name) {
  // A negative integer counts as the right type but a wrong value: -1 read as an unsigned gives
  // "invalid value: integer `-1`". A float gives "invalid type".
  if (peek() == Kind::Negative) return fail_invalid_value(type_name);
  if (peek() != Kind::Unsigned) return fail_invalid_type(type_name);
  if (tokens_[at_].num > max) return fail_invalid_value(type_name);
  out = tokens_[at_].num;
  advance();
  return true;
}

bool Cursor::read_string(std::string& out) {
  if (peek() != Kind::String) return fail_invalid_type("a string");
  out.assign(text());
  advance();
  return true;
}

bool Cursor::take_null() {
  if (peek() != Kind::Null) return false;
  advance();
  return true;
}

bool Cursor::enter_object(std::string_view expected) {
  if (peek() != Kind::BeginObject) return fail_invalid_type(expected);
  // depth_ grows on each entry and shrinks in leave; nesting past kMaxDepth fails at the opening
  // token.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  advance();
  return true;
}

bool Cursor::enter_array(std::string_view expected) {
  if (peek() != Kind::BeginArray) return fail_invalid_type(expected);
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  advance();
  return true;
}

bool Cursor::leave() {
  if (peek() == Kind::Error) return error_token();
  // Either end kind is accepted; it is not matched against the kind of container that was opened.
  if (peek() != Kind::EndObject && peek() != Kind::EndArray) return fail("expected the end of a container");
  --depth_;
  advance();
  return true;
}

// Consumes one whole value: a scalar in one step, a container until open returns to zero, so
// [1,[2]] counts 1, 2, 1, 0. Keys pass through the default case.
bool Cursor::skip() {
  size_t open = 0;
  do {
    switch (peek()) {
      case Kind::Error: return error_token();
      case Kind::End: return fail("EOF while parsing a value");
      case Kind::BeginObject:
      case Kind::BeginArray: ++open; break;
      case Kind::EndObject:
      case Kind::EndArray: --open; break;
      default: break;
    }
    advance();
  } while (open > 0);
  return true;
}

bool Cursor::read_any(nlohmann::json& out) {
  switch (peek()) {
    case Kind::Error: return error_token();
    case Kind::Null: out = nullptr; break;
    case Kind::Bool: out = tokens_[at_].flag; break;
    case Kind::Unsigned: out = tokens_[at_].num; break;
    case Kind::Negative: out = static_cast<int64_t>(tokens_[at_].num); break;
    case Kind::Float: {
      double v;
      std::memcpy(&v, &tokens_[at_].num, sizeof v);
      out = v;
      break;
    }
    case Kind::String: out = std::string(text()); break;
    case Kind::BeginObject: {
      if (!enter_object("any valid JSON value")) return false;
      out = nlohmann::json::object();
      // The loop stops at the first token that is not a Key; leave then requires an end token or
      // reports the Error.
      while (peek() == Kind::Key) {
        std::string key(text());
        advance();
        nlohmann::json value;
        if (!read_any(value)) return false;
        out[key] = std::move(value);  // a repeated key: the last one counts
      }
      return leave();
    }
    case Kind::BeginArray: {
      if (!enter_array("any valid JSON value")) return false;
      out = nlohmann::json::array();
      while (peek() != Kind::EndArray) {
        if (peek() == Kind::Error) return error_token();
        nlohmann::json value;
        if (!read_any(value)) return false;
        out.push_back(std::move(value));
      }
      return leave();
    }
    default: return fail("expected value");
  }
  advance();
  return true;
}

// After the top-level value only the End token may follow.
bool Cursor::finish() {
  if (peek() == Kind::Error) return error_token();
  if (peek() != Kind::End) return fail("trailing characters");
  return true;
}

// Uses the strict error handler, so invalid UTF-8 makes dump throw, unlike the replacing dump in
// describe_current.
std::string quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', false); }

}  // namespace json
