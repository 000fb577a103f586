// UTF-8 checks and repair, Unicode White_Space trim, case mapping, Windows argument quoting.
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the sequence there is invalid; then
// `*bad` is the length of its maximal subpart (at least 1), the bytes one U+FFFD stands for.
size_t sequence_at(std::string_view s, size_t i, size_t* bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t need;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      *bad = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lower || c > upper) {
      *bad = j - i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

uint32_t decode(std::string_view s, size_t i, size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Length of the longest valid UTF-8 prefix of `s`. Runs of ASCII are checked a word at a time
// (most of what passes through the service is ASCII JSON); other characters one sequence at a time.
size_t valid_prefix(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = s.data();
  const size_t n = s.size();
  auto word = [p](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  size_t i = 0;
  size_t bad = 0;
  while (i < n) {
    while (i + 32 <= n && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHighBits) == 0) i += 32;
    while (i + 8 <= n && (word(i) & kHighBits) == 0) i += 8;
    // Byte by byte through the rest of this run and the characters that follow it, up to the
    // next ASCII byte after them.
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    while (i < n) {
      const auto b = static_cast<unsigned char>(p[i]);
      if (b < 0x80) break;
      // The common two- and three-byte forms (accented letters, CJK) are checked inline; the
      // leads with narrower second bytes, four-byte forms and faults take the full check.
      auto cont = [p](size_t at) { return (static_cast<unsigned char>(p[at]) & 0xC0) == 0x80; };
      if (((b >= 0xE1 && b <= 0xEC) || b >= 0xEE) && b <= 0xEF && i + 2 < n && cont(i + 1) && cont(i + 2)) {
        i += 3;
      } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && cont(i + 1)) {
        i += 2;
      } else {
        const size_t len = sequence_at(s, i, &bad);
        if (len == 0) return i;
        i += len;
      }
    }
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    // A whole valid run at once, then one U+FFFD for the maximal subpart that follows it.
    const size_t run = valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
    if (i == bytes.size()) break;
    (void)sequence_at(bytes, i, &bad);
    out += "\xEF\xBF\xBD";
    i += bad;
  }
  return out;
}

size_t utf8_fault_at(std::string_view bytes) {
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = sequence_at(bytes, i, &bad);
    if (len == 0) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      return lead < 0xC2 || lead > 0xF4 ? i : i + bad;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::string cut_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t keep = max_bytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const std::string mark = "…[" + std::to_string(text.size() - keep) + " bytes cut]";
  std::string out;
  out.reserve(keep + mark.size());
  out.append(text.substr(0, keep)).append(mark);
  return out;
}

std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = sequence_at(bytes, i, &bad);
    uint32_t cp = 0xFFFD;
    if (len == 0) {
      i += bad;
    } else {
      cp = decode(bytes, i, len);
      i += len;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const uint32_t low = text[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

namespace {

// Paths hold bytes on POSIX systems and UTF-16 on Windows.
template <class Native>
Native native_from_utf8(std::string_view utf8) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return replace_invalid_utf8(utf8);
  } else {
    const std::u16string wide = to_utf16(utf8);
    return Native(wide.begin(), wide.end());
  }
}

template <class Native>
std::string native_to_utf8(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>)
    return replace_invalid_utf8(native);
  else
    return from_utf16(std::u16string(native.begin(), native.end()));
}

}  // namespace

std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(native_from_utf8<std::filesystem::path::string_type>(utf8));
}

std::string path_utf8(const std::filesystem::path& path) { return native_to_utf8(path.native()); }

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t bad = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t len = sequence_at(text, start, &bad);
    if (len == 0 || !is_white_space(decode(text, start, len))) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character (at most three continuation bytes).
    size_t i = end - 1;
    while (i > start && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    const size_t len = sequence_at(text, i, &bad);
    if (len != end - i || !is_white_space(decode(text, i, len))) break;
    end = i;
  }
  return text.substr(start, end - start);
}

namespace {

struct CaseMapping {
  char32_t code_point;
  uint32_t value;
};
struct CodeRange {
  char32_t first, last;
};

// kUpperMappings, kLowerMappings, kCasePool, kCasedRanges, kCaseIgnorableRanges: generated at
// build time from the Unicode Character Database.
#include "case_table.inc"

// Appends the full mapping of `cp` in `table` (the code point itself when it has none).
void append_mapped(std::string& out, std::span<const CaseMapping> table, uint32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const CaseMapping& m, uint32_t c) { return m.code_point < c; });
  if (it == table.end() || it->code_point != cp) {
    append_utf8(out, cp);
  } else if (it->value < 0x110000) {
    append_utf8(out, it->value);
  } else {
    const uint32_t offset = (it->value & 0x7FFFFFFF) >> 2;
    for (uint32_t k = 0; k < (it->value & 3); ++k) append_utf8(out, kCasePool[offset + k]);
  }
}

bool in_ranges(std::span<const CodeRange> ranges, uint32_t cp) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const CodeRange& r, uint32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

bool is_case_ignorable(uint32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }
bool is_cased(uint32_t cp) { return in_ranges(kCasedRanges, cp); }

// Whether, skipping case-ignorable characters from `at` on in `direction`, a cased letter comes
// next (a character that is both counts as ignorable).
bool cased_letter_beside(const std::u32string& text, size_t at, int direction) {
  for (size_t i = at; i < text.size(); i += static_cast<size_t>(direction)) {
    if (is_case_ignorable(text[i])) continue;
    return is_cased(text[i]);
  }
  return false;
}

}  // namespace

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  size_t bad = 0;
  const size_t len = sequence_at(text, 0, &bad);
  if (len == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  // The language-independent full mapping (ß -> SS, ŉ -> ʼN).
  append_mapped(out, kUpperMappings, decode(text, 0, len));
  out.append(text.substr(len));
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = sequence_at(text, i, &bad);
    if (len == 0) {
      chars.push_back(0xFFFD);
      i += bad;
    } else {
      chars.push_back(decode(text, i, len));
      i += len;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    // Final sigma: after a cased letter and not before one, case-ignorable characters between.
    if (chars[i] == 0x3A3 && i > 0 && cased_letter_beside(chars, i - 1, -1) &&
        !cased_letter_beside(chars, i + 1, 1)) {
      append_utf8(out, 0x3C2);
      continue;
    }
    append_mapped(out, kLowerMappings, chars[i]);
  }
  return out;
}

std::string quote_windows_arg(std::string_view arg) {
  const bool needs_quotes =
      arg.empty() || arg.find_first_of(std::string_view(" \t\n\v\"", 5)) != std::string_view::npos;
  if (!needs_quotes) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    if (ch == '"') {
      // 2n + 1 backslashes: n literal ones and one that escapes the quotation mark.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += ch;
  }
  // Doubled before the closing quotation mark, so they stay literal.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}
