// fatal and the text of what was thrown.
#include "base/fatal_error.h"

void fatal(std::string message, std::source_location where) {
  throw FatalError(std::move(message), where);
}

std::string exception_text(std::exception_ptr error) noexcept {
  try {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return "unknown error";
  } catch (...) {
    return {};  // out of memory for the text itself
  }
}
