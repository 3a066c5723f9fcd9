// RpcError forms and the shared failure mappings.
#include "base/error.h"

#include <system_error>

namespace rz {

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

std::string RpcError::debug() const {
  std::string out = "RpcError { code: ";
  out += Json(code).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ", message: ";
  out += Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ", data: ";
  if (data) {
    out += "Some(" + data->dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const RpcError& e) { return os << e.debug(); }

RpcError store_error(std::string_view cause) {
  return RpcError::make("internal", "local store: " + std::string(cause));
}
RpcError invalid_data_error(std::string_view cause) {
  return RpcError::make("bad_request", "invalid data: " + std::string(cause));
}
RpcError missing_param(std::string_view key) {
  return RpcError::make("bad_request", "missing " + std::string(key));
}
RpcError io_error_to_rpc(std::string_view cause) {
  return RpcError::make("internal", std::string(cause));
}
RpcError not_implemented(std::string_view method) {
  return RpcError::make("not_implemented", std::string(method) + " is not available yet");
}
std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace rz
