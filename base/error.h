// The one error record of the back end, and the result type built on it.
//
// Every fallible operation answers `Result<T>` (std::expected<T, RpcError>,
// never dropped unread).
// No exception crosses a module boundary: library exceptions (nlohmann,
// drivers) are caught at the edge and turned into an RpcError there.
//
// Wire form: {"code", "message"} plus "data" only when data is present.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

// The error codes of the wire. Each code's text is what front ends, tablets,
// agents and MCP clients match on, so a text never changes once shipped;
// `error_codes()` lists them with a one-line meaning for the method
// reference. Codes that come from outside (the maker's cloud and site) are
// mapped onto these where they enter; none is passed on as it came.
enum class ErrorCode : std::uint8_t {
  bad_request,
  internal,
  not_found,
  forbidden,
  cancelled,
  timeout,
  unavailable,
  unauthorized,
  not_implemented,
  boot,
  update,
  too_large,
  port_in_use,
  connect,
  auth,
  query,
  parse,
  unsupported,
  tls_required,
  cert_unknown,
  cert_changed,
  hostkey_unknown,
  hostkey_changed,
  read_only,
  team_only,
  oauth_only,
  needs_confirm,
  approval_expired,
  signature_required,
  bad_signature,
  claude_domain,
  sign_out_failed,
  invalid_args,
  signed_out,
  network,
  conflict,
  expired,
  rate_limited,
  not_a_member,
  in_use,
  env_in_use,
  team_taken,
  not_linked,
  already_linked,
  wrong_account,
  already_member,
  too_many_teams,
  bad_slug,
  slug_taken,
  policy_unverified,
  remote,
  pairing_mismatch,
  pairing_void,
  remote_off,
  local_only,
  not_installed,
  no_recording,
  busy,
  too_many_streams,
  too_many,
  too_long,
  empty,
  bad_audio,
  io,
  offline,
  version_conflict,
  bad_word,
  word_too_long,
  too_many_words,
  site,
  speech,
};

struct ErrorCodeInfo {
  ErrorCode code;
  std::string_view text;     // the wire text
  std::string_view meaning;  // one line for the method reference
};

// Every code, in the enum's order.
std::span<const ErrorCodeInfo> error_codes();
// The wire text of a code.
std::string_view code_text(ErrorCode code);
// The code whose wire text this is, for reading back an answer this program
// wrote itself; none for any other text.
std::optional<ErrorCode> error_code_named(std::string_view text);

// A code in JSON is its wire text.
void to_json(Json& j, ErrorCode code);
// Writes the wire text. Both operators take exactly an ErrorCode, never a
// value that merely converts to one (a Json does).
template <std::same_as<ErrorCode> Code>
std::ostream& operator<<(std::ostream& os, Code code) {
  return os << code_text(code);
}
// True when `text` is the code's wire text. Meant for tests, which read
// best against the texts a front end sees; program code asks `is`.
template <std::same_as<ErrorCode> Code>
bool operator==(Code code, std::string_view text) {
  return code_text(code) == text;
}

struct RpcError {
  ErrorCode code = ErrorCode::internal;
  std::string message;
  std::optional<Json> data;

  // Message built at run time (moved in).
  static RpcError make(ErrorCode code, std::string message) {
    return RpcError{code, std::move(message), std::nullopt};
  }
  // Fixed message, typically one of a Chinese/English pair.
  static RpcError msg(ErrorCode code, std::string_view message) {
    return RpcError{code, std::string(message), std::nullopt};
  }
  // Replaces any data the record held.
  static RpcError with_data(RpcError error, Json data) {
    error.data = std::move(data);
    return error;
  }
  RpcError&& with(Json d) && {
    data = std::move(d);
    return std::move(*this);
  }

  bool is(ErrorCode c) const { return code == c; }

  Json to_json() const;
  std::string debug() const;
  bool operator==(const RpcError&) const = default;
};

// {"error":{"code","message"}}: a failed call as the answer of a tool
// reports it. Unlike RpcError::to_json, it leaves the data out.
Json rpc_error_to_json(const RpcError& error);

std::ostream& operator<<(std::ostream& os, const RpcError& e);

// std::expected<T, RpcError> that may not be dropped unread: a caller that
// goes on without the answer says why, or logs the failure.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, RpcError> {
 public:
  using Base = std::expected<T, RpcError>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  // Compared as the expected values they are; without this, comparing two
  // Result<Json> picks the expected-to-value form, as Json takes anything.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// An unexpected value, for `return fail(...)` in functions answering Result.
inline std::unexpected<RpcError> fail(RpcError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<RpcError> fail(ErrorCode code, std::string message) {
  return std::unexpected(RpcError::make(code, std::move(message)));
}

// Logs a failure that its caller goes on without, such as a store or history
// write that must not fail the call it belongs to: `what` names what was not
// done. Only the error's own text is logged, never the values written.
void log_failure(std::string_view what, const RpcError& error);
template <typename T>
void log_if_failed(const Result<T>& result, std::string_view what) {
  if (!result) log_failure(what, result.error());
}

// "local store: " + the store's own description; same text in both languages.
RpcError store_error(std::string_view cause);
// "invalid data: " + the JSON reader's or writer's description.
RpcError invalid_data_error(std::string_view cause);
// "missing " + the key.
RpcError missing_param(std::string_view key);
// A file-system or process failure: code internal, the system's text.
RpcError io_error_to_rpc(std::string_view cause);
// The answer of a method whose subsystem is not built yet.
RpcError not_implemented(std::string_view method);

// The system's text for an errno value. Safe from any thread, unlike
// std::strerror, whose buffer for unknown values is shared.
std::string errno_text(int err);

}  // namespace rz
