// Win32 stand-in of platform/registry.h until the registrations have their Windows backend: every
// call fails with ERROR_CALL_NOT_IMPLEMENTED, so each registration reports itself as failed.
#include "platform/registry.h"

#include <windows.h>

namespace platform {
namespace {

class UnavailableRegistry final : public Registry {
 public:
  long create_key(std::string_view) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long open_key(std::string_view) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long set_string(std::string_view, std::string_view, std::string_view) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long query_string(std::string_view, std::string_view, std::string&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
  long delete_value(std::string_view, std::string_view) override { return ERROR_CALL_NOT_IMPLEMENTED; }
};

}  // namespace

std::shared_ptr<Registry> current_user_registry() { return std::make_shared<UnavailableRegistry>(); }

}  // namespace platform
