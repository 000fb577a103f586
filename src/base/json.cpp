// The strict JSON reader in one streaming pass (lexer, events, typed readers) and its fault texts.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace json {

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool is_number_char(char ch) {
  return is_digit(ch) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A number that a double cannot hold (std::from_chars says out of range): is it too large (as
// opposed to too small)? It is when its first significant digit stands at a power of ten >= 0.
bool too_large(std::string_view t) {
  // Expects a number token already checked by scan_number. The position of the first nonzero digit
  // is counted in lead: each further integer digit adds 1, and a first nonzero fraction digit at
  // place k gives -k. For "1e400", lead is 0 and exp is 400, which gives HUGE_VAL; for
  // "0.0001e-400", lead is -4 and exp is -400, which gives 0.
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t lead = 0;
  bool found = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (found) ++lead;
    else if (t[i] != '0') found = true;
  }
  if (i < t.size() && t[i] == '.') {
    // The first ++i steps over the '.', and k is the place of the digit after the point, so the
    // first fraction digit stands for 10^-1.
    for (int64_t k = 1; ++i < t.size() && is_digit(t[i]); ++k) {
      if (!found && t[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < t.size()) {  // 'e' or 'E'
    // scan_number has already checked that an exponent has a sign or a digit after its 'e', so
    // reading t[++i] stays inside the token.
    bool negative = t[++i] == '-';
    if (t[i] == '-' || t[i] == '+') ++i;
    // The exponent is capped at 2^40 so that even a very long run of exponent digits cannot
    // overflow int64 while it is accumulated.
    for (; i < t.size(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), int64_t{1} << 40);
    if (negative) exp = -exp;
  }
  // With no nonzero digit at all, the number is taken as too small, so it reads as zero.
  return found && lead + exp >= 0;
}

// Whole values below 1e16 are written in fixed form with ".0" added, so 3.0 becomes "3.0". Every
// other value, infinities and NaN included, takes the shortest form to_chars gives.
std::string format_float(double v) {
  // Integral values show a decimal point ("1.0"), the way the reader's messages name floats.
  char buf[64];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    std::string s(buf, res.ptr);
    // Keeps the sign of a negative zero: -0.0 is written "-0.0", and 0.0 is written "0.0".
    if (s == "-0" || s == "0") s = std::signbit(v) ? "-0" : "0";
    return s + ".0";
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// Where the reader stands between two events.
enum class Cursor::State : uint8_t {
  Root,          // the value that is the whole text
  FirstElement,  // after '[': a value or ']'
  Element,       // after ',' in an array: a value
  FirstKey,      // after '{': a key or '}'
  Key,           // after ',' in an object: a key
  Colon,         // after a key: ':' and its value
  Member,        // after ':': a value
  AfterValue,    // ',' or the end of the container, or the end of the text
};

// One lexical token. A fault found inside it (a Bad* token) is placed after the byte that showed
// it (tok_end_); otherwise tok_end_ is where the token ends.
enum class Cursor::Token : uint8_t {
  BeginObject, EndObject, BeginArray, EndArray, Colon, Comma,
  String, Unsigned, Negative, Float, True, False, Null, Eof,
  BadLiteral,  // t, f or n not followed by the rest of true, false or null
  BadByte,     // a byte that begins no token
  BadString,   // tok_message_ names the fault
  BadNumber,
};

// The text is held as a view, so it has to outlive the cursor and every view that text() returns.
Cursor::Cursor(std::string_view text) : src_(text), state_(State::Root) {}

// ---- lexing --------------------------------------------------------------------------------

inline Cursor::Token Cursor::lex() {
  // What each byte begins: 1 white space, 2 + a Token for the single-byte tokens, 0 anything else.
  static constexpr std::array<uint8_t, 256> kByteClass = [] {
    // Every byte left at 0 begins no single-byte token. lex then sends it to the string, literal,
    // number or bad-byte paths.
    std::array<uint8_t, 256> c{};
    for (unsigned char w : {' ', '\t', '\n', '\r'}) c[w] = 1;
    const std::pair<char, Cursor::Token> singles[] = {
        {'[', Token::BeginArray}, {']', Token::EndArray}, {'{', Token::BeginObject},
        {'}', Token::EndObject},  {',', Token::Comma},    {':', Token::Colon}};
    // The stored class is 2 plus the token's value, and lex gets the Token back by subtracting 2.
    for (auto [ch, t] : singles) c[static_cast<unsigned char>(ch)] = static_cast<uint8_t>(2 + static_cast<int>(t));
    return c;
  }();
  const size_t n = src_.size();
  const char* p = src_.data();
  size_t i = at_;
  uint8_t cls;
  // Skips white space. At the end of the text, at_ and tok_end_ both become n, so an Eof fault is
  // placed at the very end.
  for (;; ++i) {
    if (i >= n) {
      at_ = tok_end_ = n;
      return Token::Eof;
    }
    cls = kByteClass[static_cast<unsigned char>(p[i])];
    if (cls != 1) break;
  }
  if (cls >= 2) {
    at_ = tok_end_ = i + 1;
    return static_cast<Token>(cls - 2);
  }
  at_ = i;
  const char ch = p[i];
  switch (ch) {
    case '"': return scan_string();
    case 't':
    case 'f':
    case 'n': {
      // k counts how many bytes match the literal. For "trux", k is 3 and tok_end_ is bumped to 4,
      // so the fault is placed after the 'x'.
      const std::string_view word = ch == 't' ? "true" : ch == 'f' ? "false" : "null";
      size_t k = 1;
      while (k < word.size() && i + k < n && p[i + k] == word[k]) ++k;
      at_ = tok_end_ = i + k;
      if (k < word.size()) {
        ++tok_end_;
        // syntax_fault reads this flag to choose between "expected ident" and "expected value".
        tok_at_start_ = i == 0;
        return Token::BadLiteral;
      }
      return ch == 't' ? Token::True : ch == 'f' ? Token::False : Token::Null;
    }
    default:
      if (ch == '-' || is_digit(ch)) return scan_number();
      if (i == 0 && static_cast<unsigned char>(ch) == 0xEF) {
        // The start of a byte-order mark, which is not white space: a whole one is placed at its
        // first byte, a broken one after the byte that breaks it.
        if (src_.substr(0, 3) == "\xEF\xBB\xBF") tok_end_ = 1;
        else tok_end_ = n > 1 && static_cast<unsigned char>(p[1]) == 0xBB ? 3 : 2;
        return Token::BadByte;
      }
      // Any other byte is a one-byte BadByte token, and its fault is placed right after it.
      at_ = tok_end_ = i + 1;
      return Token::BadByte;
  }
}

Cursor::Token Cursor::scan_string() {
  // From the opening quotation mark: validates the text and notes where it lies; escapes are
  // decoded only when the text is asked for.
  const size_t n = src_.size();
  const char* p = src_.data();
  size_t i = at_ + 1;
  bool escaped = false;
  // Places the fault after the offending byte. at_ is clamped to n because an EOF fault arrives
  // with at == n.
  auto bad = [&](const char* message, size_t at) {
    tok_message_ = message;
    tok_end_ = at + 1;
    at_ = std::min(at, n);
    return Token::BadString;
  };
  for (;;) {
    // Scans a run of plain bytes quickly. The run goes through utf8_fault_at only when it holds a
    // byte of 0x80 or above, and a fault is placed at the offset that call returns.
    const size_t run = i;
    bool high = false;
    while (i < n) {
      const auto b = static_cast<unsigned char>(p[i]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      high |= b >= 0x80;
      ++i;
    }
    if (high) {
      const size_t fault = utf8_fault_at(src_.substr(run, i - run));
      if (fault != std::string_view::npos) return bad("invalid unicode code point", run + fault);
    }
    if (i >= n) return bad("EOF while parsing a string", n);
    const char ch = p[i];
    if (ch == '"') break;
    if (ch != '\\') return bad("control character (\\u0000-\\u001F) found while parsing a string", i);
    escaped = true;
    // A backslash that is the last byte gives '\0' here, which fails below as "invalid escape"
    // placed after the backslash.
    const char e = i + 1 < n ? p[i + 1] : '\0';
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
      continue;
    }
    if (e != 'u') return bad("invalid escape", i + 1);
    // Four hex digits from k, or the index of the first that is not one.
    auto code_at = [&](size_t k, int& cp) {
      cp = 0;
      for (size_t j = k; j < k + 4; ++j) {
        const int h = j < n ? hex_value(p[j]) : -1;
        if (h < 0) return j;
        cp = cp << 4 | h;
      }
      return std::string_view::npos;
    };
    int cp = 0;
    if (size_t at = code_at(i + 2, cp); at != std::string_view::npos) return bad("invalid escape", at);
    i += 6;
    // A low surrogate that comes first is a fault, placed on its last hex digit.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("invalid unicode code point", i - 1);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i >= n || p[i] != '\\') return bad("invalid unicode code point", i);
      if (i + 1 >= n || p[i + 1] != 'u') return bad("invalid unicode code point", i + 1);
      int low = 0;
      if (size_t at = code_at(i + 2, low); at != std::string_view::npos) return bad("invalid escape", at);
      i += 6;
      if (low < 0xDC00 || low > 0xDFFF) return bad("invalid unicode code point", i - 1);
    }
  }
  // The string's content runs from just after the opening quote to the closing quote, and the
  // token ends past the closing quote.
  str_begin_ = at_ + 1;
  str_end_ = i;
  escaped_ = escaped;
  at_ = i + 1;
  tok_end_ = at_;
  return Token::String;
}

// Follows the RFC 8259 number grammar: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
Cursor::Token Cursor::scan_number() {
  const size_t n = src_.size();
  const char* p = src_.data();
  const size_t start = at_;
  size_t i = start;
  auto bad = [&](size_t at) {
    tok_end_ = at + 1;
    at_ = std::min(at, n);
    return Token::BadNumber;
  };
  auto digits = [&] {
    while (i < n && is_digit(p[i])) ++i;
  };
  const bool negative = p[i] == '-';
  if (negative) ++i;
  if (i >= n || !is_digit(p[i])) return bad(i);
  // A leading zero takes no further digits. "012" therefore ends after the "0", and the '1' that
  // follows fails as trailing input.
  if (p[i] == '0') ++i;
  else digits();
  bool integral = true;
  if (i < n && p[i] == '.') {
    integral = false;
    if (++i >= n || !is_digit(p[i])) return bad(i);
    digits();
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    integral = false;
    if (++i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !is_digit(p[i])) return bad(i);
    digits();
  }
  at_ = i;
  tok_end_ = i;
  // A non-negative integer is read into uint64. When it does not fit, as with
  // "18446744073709551616", it falls through and is read as a double.
  if (integral && !negative) {
    if (std::from_chars(p + start, p + i, num_).ec == std::errc()) return Token::Unsigned;
  } else if (integral) {
    int64_t v = 0;
    if (std::from_chars(p + start, p + i, v).ec == std::errc()) {
      // "-0" reads as the integer 0, so it becomes a Float -0.0 and never a Negative 0.
      if (v != 0) {
        num_ = static_cast<uint64_t>(v);
        return Token::Negative;
      }
      real_ = -0.0;  // "-0" is the float -0.0
      return Token::Float;
    }
  }
  // A fraction, an exponent, or an integer beyond 64 bits.
  if (std::from_chars(p + start, p + i, real_).ec != std::errc()) {
    const double size = too_large(src_.substr(start, i - start)) ? HUGE_VAL : 0.0;
    real_ = negative ? -size : size;
  }
  return Token::Float;
}

// ---- events --------------------------------------------------------------------------------

inline void Cursor::push_open(bool array) {
  // Each 64-bit word holds the bits of 64 open containers. When open_count_ reaches 64, 128 and so
  // on, a new word is added.
  if ((open_count_ >> 6) == open_bits_.size()) open_bits_.push_back(0);
  const uint64_t bit = uint64_t{1} << (open_count_ & 63);
  uint64_t& word = open_bits_[open_count_++ >> 6];
  // The bit is set for an array and cleared for an object. Both are needed because the word may
  // still hold bits left by containers that are already closed.
  word = array ? word | bit : word & ~bit;
}

// Precondition: at least one container is open.
inline bool Cursor::open_back() const {
  return open_bits_[(open_count_ - 1) >> 6] >> ((open_count_ - 1) & 63) & 1;
}

inline bool Cursor::value(Token t) {
  // A scalar leaves the reader waiting for a separator or a closing bracket, while an opening
  // bracket changes the state below. A false result means the token cannot begin a value.
  state_ = State::AfterValue;
  switch (t) {
    case Token::BeginObject:
    case Token::BeginArray: {
      const bool array = t == Token::BeginArray;
      push_open(array);
      state_ = array ? State::FirstElement : State::FirstKey;
      kind_ = array ? Kind::BeginArray : Kind::BeginObject;
      return true;
    }
    case Token::String: kind_ = Kind::String; return true;
    case Token::True:
    case Token::False:
      kind_ = Kind::Bool;
      flag_ = t == Token::True;
      return true;
    case Token::Null: kind_ = Kind::Null; return true;
    case Token::Float:
      // A number too large for a double turns into an Error event, with the fault placed where the
      // number ends.
      if (std::isinf(real_)) {
        set_fault("number out of range", tok_end_);
        return true;
      }
      kind_ = Kind::Float;
      break;
    case Token::Unsigned: kind_ = Kind::Unsigned; break;
    case Token::Negative: kind_ = Kind::Negative; break;
    default: return false;
  }
  // A number's faults are placed one byte further when the byte that ended it could belong to a
  // number, as the reader has always placed them.
  if (at_ < src_.size() && is_number_char(src_[at_])) ++pos_;
  return true;
}

inline void Cursor::close() {
  // Whether the innermost open container is an array or an object decides which end event this is,
  // before its bit is dropped.
  kind_ = open_back() ? Kind::EndArray : Kind::EndObject;
  --open_count_;
  state_ = State::AfterValue;
}

void Cursor::load() {
  loaded_ = true;
  if (kind_ == Kind::Error || kind_ == Kind::End) return;  // both stay the current event
  for (;;) {
    const State state = state_;
    const Token t = lex();
    // Faults and type errors of the new event are placed where its token ends.
    pos_ = tok_end_;
    switch (state) {
      case State::FirstKey:
      case State::Key:
        if (t == Token::String) {
          state_ = State::Colon;
          kind_ = Kind::Key;
          return;
        }
        // A '}' is accepted only right after '{', so the trailing comma in {"a":1,} fails with
        // "key must be a string".
        if (t == Token::EndObject && state == State::FirstKey) return close();
        return syntax_fault(t, state);
      case State::Colon:
        if (t != Token::Colon) return syntax_fault(t, state);
        state_ = State::Member;
        // ':' and ',' produce no event of their own, so the loop goes on to lex the token that
        // follows them.
        continue;
      case State::AfterValue:
        // Once the outermost value is complete, only the end of the text may follow.
        if (open_count_ == 0) {
          if (t != Token::Eof) return syntax_fault(t, state);
          kind_ = Kind::End;
          return;
        }
        if (t == Token::Comma) {
          state_ = open_back() ? State::Element : State::Key;
          continue;
        }
        if (t == (open_back() ? Token::EndArray : Token::EndObject)) return close();
        return syntax_fault(t, state);
      default:  // a value
        // A ']' is accepted only right after '['. "[1,]" fails with "expected value".
        if (t == Token::EndArray && state == State::FirstElement) return close();
        if (!value(t)) return syntax_fault(t, state);
        return;
    }
  }
}

void Cursor::syntax_fault(Token t, State state) {
  std::string_view message;
  // The checks are ordered so that the first one that applies names the fault. Anything after a
  // complete top value, even a bad token, is called "trailing characters".
  if (state == State::AfterValue && open_count_ == 0) {
    message = "trailing characters";
  } else if (t == Token::BadString) {
    message = tok_message_;
  } else if (t == Token::BadNumber) {
    message = "invalid number";
  } else if (t == Token::Eof) {
    // An Eof in these states means a value was still due. Otherwise the innermost open container
    // names what was being parsed.
    if (state == State::Root || state == State::Colon || state == State::Member) message = "EOF while parsing a value";
    else message = open_back() ? "EOF while parsing a list" : "EOF while parsing an object";
  } else if (state == State::FirstKey || state == State::Key) {
    message = "key must be a string";
  } else if (t == Token::BadLiteral) {
    // Only a broken literal that opens the text is named so; elsewhere it is "expected value",
    // as the reader has always said.
    message = tok_at_start_ ? "expected ident" : "expected value";
  } else if (t == Token::BadByte) {
    message = "expected value";
  } else if (state == State::Colon) {
    message = "expected `:`";
  } else if (state == State::AfterValue) {
    message = open_back() ? "expected `,` or `]`" : "expected `,` or `}`";
  } else {
    message = "expected value";
  }
  set_fault(message, tok_end_);
}

void Cursor::set_fault(std::string_view message, uint64_t pos) {
  // The Error kind stays in place: load returns at once for it, so every later peek sees the same
  // fault.
  kind_ = Kind::Error;
  pos_ = pos;
  syntax_ = std::string(message) + position_text(pos);
}

std::string Cursor::position_text(uint64_t pos) const {
  const std::string_view before = src_.substr(0, std::min<uint64_t>(pos, src_.size()));
  const size_t line_feeds = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last = before.rfind('\n');
  const size_t column = last == std::string_view::npos ? before.size() : before.size() - last - 1;
  return " at line " + std::to_string(line_feeds + 1) + " column " + std::to_string(column);
}

// Returns a view into the source unless the string holds escapes. In that case the view points
// into unescaped_, which is rewritten by the next call.
std::string_view Cursor::text() {
  const std::string_view raw = src_.substr(str_begin_, str_end_ - str_begin_);
  if (!escaped_) return raw;
  // The escapes were checked when the text was read.
  unescaped_.clear();
  for (size_t i = 0; i < raw.size();) {
    const size_t backslash = raw.find('\\', i);
    unescaped_.append(raw.substr(i, std::min(backslash, raw.size()) - i));
    if (backslash == std::string_view::npos) break;
    // The scan already rejected any backslash at the end of a string, so the byte after it exists.
    const char e = raw[backslash + 1];
    i = backslash + 2;
    switch (e) {
      case 'b': unescaped_ += '\b'; break;
      case 'f': unescaped_ += '\f'; break;
      case 'n': unescaped_ += '\n'; break;
      case 'r': unescaped_ += '\r'; break;
      case 't': unescaped_ += '\t'; break;
      case 'u': {
        auto code = [&](size_t at) {
          uint32_t cp = 0;
          for (size_t k = at; k < at + 4; ++k) cp = cp << 4 | static_cast<uint32_t>(hex_value(raw[k]));
          return cp;
        };
        uint32_t cp = code(i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (code(i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(unescaped_, cp);
        break;
      }
      default: unescaped_ += e; break;  // '"', '\\' or '/'
    }
  }
  return unescaped_;
}

// ---- faults --------------------------------------------------------------------------------

bool Cursor::syntax_error() {
  // The syntax fault recorded by set_fault becomes the error reported to the caller.
  error_ = syntax_;
  return false;
}

bool Cursor::fail(std::string_view message) {
  // When the current event is a syntax fault, that fault is reported instead of the message,
  // because it comes first in the text.
  if (peek() == Kind::Error) return syntax_error();
  error_ = std::string(message) + position_text(pos_);
  return false;
}

bool Cursor::fail_after(std::string_view message) {
  // prev_pos_ is where the previous event ended. After leave() has advanced, that is the closing
  // bracket, so a missing field is placed after its '}'.
  error_ = std::string(message) + position_text(prev_pos_);
  return false;
}

std::string Cursor::describe_current() {
  // Keys, closing brackets and the end of the text all read as "end of input".
  switch (peek()) {
    case Kind::Null: return "null";
    case Kind::Bool: return flag_ ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(num_) + "`";
    case Kind::Negative: return "integer `" + std::to_string(static_cast<int64_t>(num_)) + "`";
    case Kind::Float: return "floating point `" + format_float(real_) + "`";
    case Kind::String: return "string " + quote(text(), Invalid::replace);
    case Kind::BeginObject: return "map";
    case Kind::BeginArray: return "sequence";
    default: return "end of input";
  }
}

// "invalid type" is for an event of the wrong kind, while "invalid value" below is for the right
// kind holding a value out of range.
bool Cursor::fail_invalid_type(std::string_view expected) {
  if (peek() == Kind::Error) return syntax_error();
  error_ = "invalid type: " + describe_current() + ", expected " + std::string(expected) + position_text(pos_);
  return false;
}

bool Cursor::fail_invalid_value(std::string_view expected) {
  if (peek() == Kind::Error) return syntax_error();
  error_ = "invalid value: " + describe_current() + ", expected " + std::string(expected) + position_text(pos_);
  return false;
}

bool fail_length(Cursor& c, std::string_view name, size_t count, size_t fields) {
  // This produces, for example, "invalid length 2, expected struct TaskRec with 5 elements",
  // placed after the closing ']'.
  return c.fail_after("invalid length " + std::to_string(count) + ", expected struct " + std::string(name) +
                      " with " + std::to_string(fields) + " elements");
}

// ---- readers -------------------------------------------------------------------------------

bool Cursor::read_bool(bool& out) {
  if (peek() != Kind::Bool) return fail_invalid_type("a boolean");
  out = flag_;
  advance();
  return true;
}

bool Cursor::read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name) {
  const Kind kind = peek();
  // A negative integer is reported as an invalid value and a float as an invalid type. For
  // example, 300 read as a u8 gives "invalid value: integer `300`, expected u8".
  if (kind == Kind::Negative) return fail_invalid_value(type_name);
  if (kind != Kind::Unsigned) return fail_invalid_type(type_name);
  if (num_ > max) return fail_invalid_value(type_name);
  out = num_;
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
  // On an Error event this also returns false without recording anything, and the reader that is
  // called next reports the fault.
  if (peek() != Kind::Null) return false;
  advance();
  return true;
}

bool Cursor::enter() {
  // The depth is counted before the cursor moves on, so the 128th level fails with its fault
  // placed at that level's opening bracket.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  advance();
  return true;
}

bool Cursor::leave() {
  const Kind kind = peek();
  if (kind == Kind::Error) return syntax_error();
  if (kind != Kind::EndObject && kind != Kind::EndArray) return fail("expected the end of a container");
  --depth_;
  advance();
  return true;
}

bool Cursor::skip() {
  // Tracks open containers in a local counter rather than depth_, which is why a skipped value has
  // no depth limit. A scalar or key passes in a single step of the loop.
  size_t open = 0;
  do {
    switch (peek()) {
      case Kind::Error: return syntax_error();
      case Kind::End: return fail("EOF while parsing a value");
      case Kind::BeginObject:
      case Kind::BeginArray: ++open; break;
      case Kind::EndObject:
      case Kind::EndArray:
        // A closing bracket with nothing open means there was no value here, as when skip is
        // called at a ']'.
        if (open == 0) return fail("expected value");
        --open;
        break;
      default: break;
    }
    advance();
  } while (open > 0);
  return true;
}

bool Cursor::read_any(nlohmann::json& out) {
  // The containers being filled, innermost last: nesting costs no call depth.
  std::vector<nlohmann::json*> open;
  // Where the next value is written. Only its own container is open and growing while it is
  // filled, so the pointer stays valid until that value is complete.
  nlohmann::json* slot = &out;
  for (;;) {
    bool entered = false;
    switch (peek()) {
      case Kind::Error: return syntax_error();
      case Kind::Null: *slot = nullptr; break;
      case Kind::Bool: *slot = flag_; break;
      case Kind::Unsigned: *slot = num_; break;
      case Kind::Negative: *slot = static_cast<int64_t>(num_); break;
      case Kind::Float: *slot = real_; break;
      case Kind::String: *slot = std::string(text()); break;
      case Kind::BeginObject:
      case Kind::BeginArray: {
        const bool array = peek() == Kind::BeginArray;
        if (!enter()) return false;
        *slot = array ? nlohmann::json::array() : nlohmann::json::object();
        open.push_back(slot);
        entered = true;
        break;
      }
      default: return fail("expected value");
    }
    // enter() has already moved past an opening bracket, so only scalars advance here.
    if (!entered) advance();
    // Close what ends here, then find the place of the next value.
    for (;;) {
      // With nothing left open, the top value is complete.
      if (open.empty()) return true;
      nlohmann::json& container = *open.back();
      const Kind kind = peek();
      if (kind == Kind::Error) return syntax_error();
      if (kind == Kind::EndObject || kind == Kind::EndArray) {
        if (!leave()) return false;
        open.pop_back();
        continue;
      }
      if (container.is_object()) {
        // The key is copied before advance(), because text() may point into unescaped_.
        slot = &container[std::string(text())];  // a repeated key: the last one counts
        advance();
      } else {
        // A null placeholder is appended and then filled through slot on the next pass of the
        // loop.
        container.push_back(nullptr);
        slot = &container.back();
      }
      break;
    }
  }
}

bool Cursor::finish() {
  const Kind kind = peek();
  if (kind == Kind::Error) return syntax_error();
  // Whatever follows the top value, other than the end of the text, is reported as "trailing
  // characters".
  if (kind != Kind::End) return fail("trailing characters");
  return true;
}

std::string quote(std::string_view text, Invalid invalid) {
  // The text is wrapped in a JSON string value and written compactly. The invalid argument decides
  // whether bytes that are not UTF-8 throw or are replaced with U+FFFD.
  return compact(nlohmann::json(std::string(text)), invalid);
}

}  // namespace json
