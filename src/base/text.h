// Text helpers: UTF-8 checks and replacement, cuts between characters, Unicode White_Space trim,
// case mapping and the Windows command-line quoting rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (EF BF BD); valid input passes byte for byte.
std::string replace_invalid_utf8(std::string_view bytes);

// Where `bytes` stops being UTF-8: npos when all of it is valid; otherwise the index of the first
// byte that cannot begin a sequence or cannot continue the one begun before it (bytes.size() when
// the last sequence is cut short).
size_t utf8_fault_at(std::string_view bytes);

// The text whole when it has at most `max_bytes` bytes; otherwise its first `max_bytes` bytes or
// fewer, cut between whole characters, followed by "…[{n} bytes cut]" (n: the bytes left out).
// Always a string of its own sized to what it keeps, never to the input.
std::string cut_text(std::string_view text, size_t max_bytes);

// Appends the UTF-8 bytes of one code point (below U+110000).
void append_utf8(std::string& out, uint32_t code_point);

// The text as UTF-16, every invalid sequence replaced as by replace_invalid_utf8.
std::u16string to_utf16(std::string_view bytes);

// The text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view text);

// A path from UTF-8 text, and a path's UTF-8 text, alike on every system (std::filesystem's
// narrow strings are not UTF-8 everywhere). Invalid sequences become U+FFFD on the way.
std::filesystem::path utf8_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& path);

// Removes Unicode White_Space characters at both ends (input must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

// The first character replaced by its full Unicode upper-case mapping (ß -> SS), rest unchanged.
std::string capitalize_first(std::string_view text);

// The text lower-cased by the full Unicode mapping (İ -> i̇, final Σ -> ς); invalid sequences
// become U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// One argument quoted the way CommandLineToArgvW reads it back.
std::string quote_windows_arg(std::string_view arg);
