// Lines of a connection's stream through its 8 KiB read buffer, and the 16 MiB line cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/line_buffer.h"

namespace {

using Next = LineBuffer::Next;

struct Fed {
  std::vector<std::string> lines;
  bool too_long = false;
};

// Feeds `stream` to a buffer in reads of at most `chunk` bytes, then ends it; collects the lines.
Fed feed(const std::string& stream, size_t chunk) {
  LineBuffer buffer;
  Fed out;
  size_t at = 0;
  std::string_view line;
  for (;;) {
    Next next = buffer.next(line);
    if (next == Next::NeedBytes && at == stream.size()) next = buffer.last(line);
    if (next == Next::TooLong) {
      out.too_long = true;
      return out;
    }
    if (next == Next::Line) {
      out.lines.emplace_back(line);
      continue;
    }
    if (at == stream.size()) return out;
    std::span<char> space = buffer.space();
    EXPECT_GT(space.size(), 0u);
    EXPECT_LE(space.size(), LineBuffer::kReadSize);
    size_t n = std::min({space.size(), chunk, stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    buffer.commit(n);
    at += n;
  }
}

std::string text_of(size_t n, char seed) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(LineBuffer, SplitsEveryLineAlikeWhateverTheReads) {
  // Lengths around the buffer's size, empty lines, a carriage return kept inside a line and one
  // dropped before a line feed, and a last line without a line feed.
  std::vector<std::string> lines;
  std::string stream;
  const size_t lengths[] = {0, 1, 100, 8190, 8191, 8192, 8193, 0, 20000, 5, 70000, 8191, 3};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    std::string line = text_of(lengths[i], static_cast<char>(i));
    if (line.size() > 2) line[line.size() / 2] = '\r';
    lines.push_back(line);
    stream += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  stream += "tail\r";
  lines.push_back("tail\r");  // at the end of the stream nothing is removed

  for (size_t chunk : {1, 2, 7, 100, 4096, 8191, 8192}) {
    SCOPED_TRACE(chunk);
    Fed fed = feed(stream, chunk);
    EXPECT_FALSE(fed.too_long);
    ASSERT_EQ(fed.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(fed.lines[i], lines[i]) << "line " << i;
  }
}

TEST(LineBuffer, EndsWithoutALastLineWhenTheStreamEndsWithALineFeed) {
  EXPECT_EQ(feed("a\n\nb\n", 8192).lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(feed("", 8192).lines.empty());
}

TEST(LineBuffer, CapIsSixteenMiBOfLineWithoutItsEnding) {
  const std::string at_cap(kMaxLineBytes, 'y');
  const struct {
    const char* name;
    std::string stream;
    size_t lines_before_refusal;  // lines handed out; SIZE_MAX: no refusal
  } cases[] = {
      {"exactly the cap, CR LF", at_cap + "\r\nnext\n", SIZE_MAX},
      {"exactly the cap at the end of the stream", "first\n" + at_cap, SIZE_MAX},
      {"one byte over", "first\n" + at_cap + "y\n", 1},
      {"one byte over at the end of the stream", at_cap + "y", 0},
      {"over the cap with a second CR", at_cap + "\r\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = feed(c.stream, 8192);
    if (c.lines_before_refusal == SIZE_MAX) {
      EXPECT_FALSE(fed.too_long);
      ASSERT_EQ(fed.lines.size(), 2u);
      EXPECT_TRUE(fed.lines[0] == at_cap || fed.lines[1] == at_cap);
    } else {
      EXPECT_TRUE(fed.too_long);
      EXPECT_EQ(fed.lines.size(), c.lines_before_refusal);
    }
  }
}

TEST(LineBuffer, LineOverTheCapIsRefusedBeforeItsEndArrives) {
  LineBuffer buffer;
  std::string_view line;
  size_t fed = 0;
  while (buffer.next(line) == Next::NeedBytes) {
    ASSERT_LE(fed, kMaxLineBytes + 2 * LineBuffer::kReadSize) << "still reading past the cap";
    std::span<char> space = buffer.space();
    std::memset(space.data(), 'z', space.size());
    buffer.commit(space.size());
    fed += space.size();
  }
  EXPECT_EQ(buffer.next(line), Next::TooLong);  // for good
  EXPECT_GT(fed, kMaxLineBytes + 1);
}

}  // namespace
