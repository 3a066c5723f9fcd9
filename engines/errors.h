// The one error of every engine operation, and the translations that turn
// foreign failures (SQL driver errors, Redis error replies, socket errors)
// into it.
//
// An EngineError is plain data: a kind, one message for the kinds that carry
// one, and named fields for the two certificate kinds. Its display text is
// English only; the connection pool turns kinds into method errors with
// texts in the user's language.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.h"

namespace rz {

struct RespReply;

enum class EngineErrorKind : std::uint8_t {
  Connect = 0,
  Auth = 1,
  Query = 2,
  TlsRequired = 3,
  CertUnknown = 4,
  CertChanged = 5,
  ReadOnly = 6,
  Unsupported = 7,
  Parse = 8,
  Timeout = 9,
};

// Name of the kind as written in code and logs ("Connect", "CertUnknown", ...).
std::string_view engine_error_kind_name(EngineErrorKind kind);

// What an SQL driver reports, in a form that does not depend on the driver.
// The SQL engines fill it from libpq or the MySQL client at their edge.
struct DriverFailure {
  enum class Kind : std::uint8_t { Io, Tls, PoolTimeout, Server, Other };
  Kind kind = Kind::Other;
  std::optional<std::string> code;  // server errors: SQLSTATE or MySQL error number
  std::string message;              // server message, or the driver's own text
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Query;
  // Connect, Auth, Query, ReadOnly, Unsupported, Parse.
  std::string message;
  // CertUnknown: fingerprint, subject, self_signed. CertChanged: expected, got.
  std::string fingerprint;
  std::string subject;
  bool self_signed = false;
  std::string expected;
  std::string got;

  static EngineError connect(std::string message);
  static EngineError auth(std::string message);
  static EngineError query(std::string message);
  static EngineError tls_required();
  static EngineError cert_unknown(std::string fingerprint, std::string subject, bool self_signed);
  static EngineError cert_changed(std::string expected, std::string got);
  static EngineError read_only(std::string message);
  static EngineError unsupported(std::string message);
  static EngineError parse(std::string message);
  static EngineError timeout();

  // SQL driver failure to kind, by the server code where there is one.
  static EngineError from_driver(const DriverFailure& failure);
  // An error reply of Redis to Auth / ReadOnly / Query; none for any other reply.
  static std::optional<EngineError> from_redis_reply(const RespReply& reply);
  // The same decision on the text of an error reply.
  static EngineError from_redis_error_text(std::string_view text);

  // The one-line English display text.
  std::string fmt() const;

  // The certificate fields as error data for the front end: CertUnknown gives
  // {"fingerprint", "subject", "selfSigned"}, CertChanged {"expected", "got"};
  // other kinds give none.
  std::optional<Json> data() const;

  bool operator==(const EngineError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const EngineError& e);

template <typename T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_fail(EngineError e) {
  return std::unexpected(std::move(e));
}

// A socket failure: Timeout for a time-out, otherwise Connect with the
// error's own text.
EngineError engine_error_from_io(const std::error_code& ec);

}  // namespace rz
