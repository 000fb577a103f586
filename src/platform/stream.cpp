// The portable half of platform/stream.h: what a failed read gives.
#include "platform/stream.h"

#include "platform/backend.h"
#include "platform/system.h"

namespace platform {

ReadResult error_result(int code) {
  ReadResult r;
  r.kind = ReadResult::Kind::Error;
  r.error = os_error_text(code);
  return r;
}

}  // namespace platform
