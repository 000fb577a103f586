// The generated case-mapping tables against ICU's root-locale mappings, for every code point.
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>

namespace {

std::u16string utf16_of(const std::string& utf8) {
  UChar buf[64];
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(buf, 64, &len, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  return std::u16string(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(len));
}

std::string utf8_of(const UChar* text, int32_t length) {
  std::string out;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(text, i, length, c);
    append_utf8(out, static_cast<uint32_t>(c));
  }
  return out;
}

// ICU's language-independent full mapping of `text`.
std::string icu_map(const std::string& text, bool upper) {
  const std::u16string wide = utf16_of(text);
  const auto* src = reinterpret_cast<const UChar*>(wide.data());
  UChar out[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = upper ? u_strToUpper(out, 64, src, static_cast<int32_t>(wide.size()), "", &status)
                            : u_strToLower(out, 64, src, static_cast<int32_t>(wide.size()), "", &status);
  EXPECT_TRUE(U_SUCCESS(status)) << text;
  return utf8_of(out, len);
}

std::string utf8(uint32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

}  // namespace

TEST(CaseMappingIcu, EveryCodePointMapsAsIcuDoes) {
  int mismatches = 0;
  for (uint32_t cp = 0; cp < 0x110000 && mismatches < 20; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    const std::string upper = capitalize_first(c);
    const std::string lower = to_lower_unicode(c);
    if (upper != icu_map(c, true)) ++mismatches, ADD_FAILURE() << "upper of U+" << std::hex << cp;
    if (lower != icu_map(c, false)) ++mismatches, ADD_FAILURE() << "lower of U+" << std::hex << cp;
  }
}

// The final-sigma rule reads the Cased and Case_Ignorable properties of the characters around Σ:
// every code point is tried before and after it, after a cased letter and alone.
TEST(CaseMappingIcu, FinalSigmaContextAsIcuReadsIt) {
  const std::string sigma = "\xCE\xA3";
  int mismatches = 0;
  for (uint32_t cp = 0; cp < 0x110000 && mismatches < 20; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    for (const std::string& text : {"A" + c + sigma, "A" + sigma + c, c + sigma, "A" + sigma + c + "b"}) {
      if (to_lower_unicode(text) != icu_map(text, false)) {
        ++mismatches;
        ADD_FAILURE() << "lower of Σ beside U+" << std::hex << cp;
      }
    }
  }
}
