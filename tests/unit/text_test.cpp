// UTF-8 checks and repair, cuts between characters, White_Space trim, case mapping and Windows argument quoting.
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// How CommandLineToArgvW reads one argument back (the rules for backslashes and quotes).
std::string parse_windows_arg(std::string_view s) {
  std::string out;
  bool quoted = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t slashes = 0;
    while (i < s.size() && s[i] == '\\') ++slashes, ++i;
    if (i < s.size() && s[i] == '"') {
      out.append(slashes / 2, '\\');
      if (slashes % 2) {
        out += '"';
      } else {
        quoted = !quoted;
      }
      ++i;
      continue;
    }
    out.append(slashes, '\\');
    if (i == s.size()) break;
    if (!quoted && (s[i] == ' ' || s[i] == '\t')) ADD_FAILURE() << "argument splits: " << s;
    out += s[i++];
  }
  EXPECT_FALSE(quoted) << s;
  return out;
}

}  // namespace

namespace {

const struct ValidityCase {
  std::string bytes;
  bool valid;
} kValidity[] = {
    {"", true},
    {"plain ascii", true},
    {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
    {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
    {"\xC0\xAF", false},            // overlong
    {"\xE0\x80\xAF", false},        // overlong
    {"\xED\xA0\x80", false},        // surrogate
    {"\xF4\x90\x80\x80", false},    // above U+10FFFF
    {"\xF5\x80\x80\x80", false},
    {"\x80", false},
    {"\xE4\xB8", false},  // cut short
    {"a\xFF", false},
};

const struct ReplacementCase {
  std::string in, out;
} kReplacement[] = {
    {"valid \xE4\xB8\xAD", "valid \xE4\xB8\xAD"},
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    {"\xED\xA0\x80", R + R + R},
    {"\xE0\x80", R + R},
    {"\xC0\xAF", R + R},
    {"\xF0\x9F\x98", R},
    {"\xF0\x9F\x98x", R + "x"},
    {"\xF4\x90\x80\x80", R + R + R + R},
    {"\xFF\xFE", R + R},
};

}  // namespace

TEST(Utf8, Validity) {
  for (const auto& c : kValidity) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, ReplacementPerMaximalSubpart) {
  for (const auto& c : kReplacement) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

// Long texts are checked and copied a run at a time: each case gives the same answer wherever it
// falls in a run of ASCII, across the word and block edges of the fast path, and after a long run
// of other characters.
TEST(Utf8, SameAnswerWhereverTheCaseFallsInALongText) {
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  for (size_t before = 0; before <= 70; ++before) {
    for (size_t after : {0, 1, 7, 8, 9, 31, 32, 33, 100}) {
      for (const std::string& pad : {std::string(1, 'a'), cjk}) {
        std::string head, tail(after, 'z');
        while (head.size() < before) head += pad;
        for (const auto& c : kValidity)
          ASSERT_EQ(is_valid_utf8(head + c.bytes + tail), c.valid) << before << " " << after << " " << c.bytes;
        for (const auto& c : kReplacement)
          ASSERT_EQ(replace_invalid_utf8(head + c.in + tail), head + c.out + tail) << before << " " << after << " " << c.in;
      }
    }
  }
}

// A cut falls between whole characters and says how many bytes it left out; what comes back holds
// no more than it keeps, however long the text it was cut from.
TEST(Text, CutText) {
  const struct {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…[1 bytes cut]"},
      {"ab说", 4, "ab…[3 bytes cut]"},     // the cap falls inside 说
      {"ab说x", 5, "ab说…[1 bytes cut]"},
      {"说", 1, "…[3 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.cut) << c.text << " at " << c.max;

  const std::string huge(8u << 20, 'x');
  const std::string kept = cut_text(huge, 8192);
  EXPECT_EQ(kept, std::string(8192, 'x') + "…[" + std::to_string(huge.size() - 8192) + " bytes cut]");
  EXPECT_LT(kept.capacity(), 8192u + 64);
  EXPECT_LT(cut_text(std::string_view(huge).substr(0, 100), 8192).capacity(), 128u);
}

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::string all_ws =
      " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_whitespace(all_ws + "a b" + all_ws), "a b");
  EXPECT_EQ(trim_unicode_whitespace(all_ws), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  // Not White_Space: zero-width space, byte-order mark, Mongolian vowel separator.
  for (std::string edge : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"}) {
    EXPECT_EQ(trim_unicode_whitespace(" " + edge + "x" + edge + " "), edge + "x" + edge);
  }
  EXPECT_EQ(trim_unicode_whitespace("\r\n{\"v\":1}\r\n"), "{\"v\":1}");
}

TEST(Text, CapitalizeFirst) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"edge", "Edge"},
      {"chrome", "Chrome"},
      {"Edge", "Edge"},
      {"", ""},
      {"\xC3\x9F", "SS"},                  // ß
      {"\xC3\x9F" "ab", "SSab"},
      {"\xEF\xAC\x83x", "FFIx"},           // ﬃ: three characters
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // é
      {"\xC7\x86x", "\xC7\x84x"},          // ǆ -> Ǆ
      {"1abc", "1abc"},
      {" edge", " edge"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"istanbul", "Istanbul"},            // no Turkish dotted I
      {"\xFF" "abc", "\xFF" "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize_first(c.in), c.out) << c.in;
}

TEST(Text, ToLowerUnicode) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/Home/U/Pallory Extension", "/home/u/pallory extension"},
      {"ÄÖÜ ΣΟΦΟΣ", "äöü σοφος"},  // the final sigma takes its final form
      {"İ", "i\xCC\x87"},          // one character may become two
      {"", ""},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(Text, QuoteWindowsArg) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(C:\agent\a.mjs)", R"(C:\agent\a.mjs)"},
      {R"(C:\Program Files\a.mjs)", R"("C:\Program Files\a.mjs")"},
      {"", R"("")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
    EXPECT_EQ(parse_windows_arg(quote_windows_arg(c.in)), c.in) << c.in;
  }
  std::mt19937 rng(7);
  const std::string alphabet = "ab \\\"\t";
  for (int i = 0; i < 2000; ++i) {
    std::string arg(rng() % 10, 'a');
    for (char& ch : arg) ch = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(parse_windows_arg(quote_windows_arg(arg)), arg) << arg;
  }
}
