// Regular expressions in tests alike on every platform: GoogleTest's own are POSIX ones on Linux
// but its "simple" ones on Windows (no [...], no {n}).
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

// The whole text matches the ECMAScript expression.
MATCHER_P(FullyMatches, pattern, std::string(negation ? "doesn't match " : "matches ") + pattern) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// A run of digits, in the expressions that death tests match their output with.
#ifdef GTEST_USES_SIMPLE_RE
#define OMBRIX_RE_DIGITS "\\d+"
#else
#define OMBRIX_RE_DIGITS "[0-9]+"
#endif
