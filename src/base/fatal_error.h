// FatalError and `fatal`: how the program gives up on a condition it does not handle (fatal.h
// holds the handler that catches and reports it).
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// The text of what was thrown: what() of a std::exception (a FatalError's message), else
// "unknown error". Never throws.
std::string exception_text(std::exception_ptr error) noexcept;
