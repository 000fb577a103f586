// The Win32 toast sink's XML and the text of a failed WinRT call.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/toasts.h"
#include "platform/win32/wide.h"

namespace {

using platform::win32::toast_xml;

// Builds the expected ToastGeneric document with exactly two text elements, heading then body, so
// each case below only has to state the escaped text itself.
std::wstring text_lines(const std::wstring& title, const std::wstring& body) {
  return L"<toast><visual><binding template=\"ToastGeneric\"><text>" + title + L"</text><text>" + body +
         L"</text></binding></visual></toast>";
}

TEST(Win32Toasts, XmlCarriesTheHeadingAndBodyEscaped) {
  struct Case {
    std::string text;
    std::wstring xml;
  };
  // Each case pairs UTF-8 input with the wide text expected inside a text element: markup
  // characters become entities, an existing entity is escaped again, and invalid or unallowed code
  // points become U+FFFD.
  const Case cases[] = {
      {"", L""},
      {"\xE2\x9C\x93 \xE4\xBB\xBB\xE5\x8A\xA1\xE5\xAE\x8C\xE6\x88\x90", L"\u2713 \u4EFB\u52A1\u5B8C\u6210"},
      {"a<b>&c\"d'e", L"a&lt;b&gt;&amp;c&quot;d&apos;e"},
      {"&amp;", L"&amp;amp;"},
      {"]]></text><text>x", L"]]&gt;&lt;/text&gt;&lt;text&gt;x"},
      // What XML 1.0 cannot carry (character references to them included) becomes U+FFFD;
      // tab, line feed and carriage return stay.
      {std::string("a\0b\x01\x1F\x7F", 6) + "\t\n\r", L"a\uFFFDb\uFFFD\uFFFD\x7F\t\n\r"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", L"\uFFFD\uFFFD"},
      {"bad \xC3 utf-8", L"bad \uFFFD utf-8"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  // Every case is tried as the heading and again as the body, so both positions must escape alike.
  for (const Case& c : cases) {
    EXPECT_EQ(toast_xml(c.text, "body"), text_lines(c.xml, L"body")) << c.text;
    EXPECT_EQ(toast_xml("title", c.text), text_lines(L"title", c.xml)) << c.text;
  }
}

// A registered code must give system text ahead of its hex suffix, while a code the system has no
// text for falls back to "Unknown error".
TEST(Win32Toasts, FailedCallsGiveTheSystemsTextAndTheCodeInHex) {
  const std::string text = platform::win32::hresult_text(REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(text.ends_with(" (0x80040154)")) << text;
  EXPECT_GT(text.size(), std::string(" (0x80040154)").size()) << text;
  EXPECT_EQ(platform::win32::hresult_text(static_cast<HRESULT>(0x8FFF1234)), "Unknown error (0x8FFF1234)");
}

}  // namespace
