// LineBuffer: the lines of a byte stream, read through one fixed buffer, with a cap per line.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

// Lines of a byte stream, read through a buffer of 8,192 bytes: the bytes up to each line feed
// (it and one carriage return before it removed) and, at the end of the stream, whatever follows
// the last line feed. A line that fits the buffer is handed out where it lies; a longer one is
// gathered apart, and one longer than kMaxLineBytes is refused. Memory: the buffer, plus for a
// long line at most kMaxLineBytes and one read, given back once that line has been handed out.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

class LineBuffer {
 public:
  static constexpr std::size_t kReadSize = 8192;
  enum class Next { Line, NeedBytes, TooLong };

  // The next whole line (valid until the next call on this buffer), NeedBytes when a read must
  // come first, or TooLong (for good) once the current line has passed the cap.
  Next next(std::string_view& line);
  // At the end of the stream, after next() asked for bytes: the unfinished last line, if any
  // bytes are left (NeedBytes when none are).
  Next last(std::string_view& line);

  // Bytes held apart for a long line (unfinished, or handed out and not yet released).
  std::size_t held() const { return long_.size(); }

  // Where the next read goes (at most kReadSize bytes), and how many it brought.
  std::span<char> space();
  void commit(std::size_t n);

 private:
  void settle();
  void gather(const char* bytes, std::size_t n);

  std::size_t head_ = 0;     // buf_[head_, tail_) is not handed out yet
  std::size_t tail_ = 0;
  std::size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
  std::vector<char> long_;   // the start of a line that outgrew buf_
  bool long_done_ = false;   // long_ holds a whole line, line feed found
  bool long_given_ = false;  // long_ was handed out: released at the next call
  bool too_long_ = false;
  std::array<char, kReadSize> buf_;  // last, so short lines touch only its first page
};
