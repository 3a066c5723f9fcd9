// Engine errors: constructors, display texts and the translations of driver
// failures and Redis error replies.
#include "engines/errors.h"

#include <fmt/format.h>

#include <array>

#include "engines/redis/reply.h"

namespace rz {

std::string_view engine_error_kind_name(EngineErrorKind kind) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Connect",     "Auth",     "Query",       "TlsRequired", "CertUnknown",
      "CertChanged", "ReadOnly", "Unsupported", "Parse",       "Timeout"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {
EngineError with_message(EngineErrorKind kind, std::string message) {
  EngineError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
}  // namespace

EngineError EngineError::connect(std::string m) {
  return with_message(EngineErrorKind::Connect, std::move(m));
}
EngineError EngineError::auth(std::string m) {
  return with_message(EngineErrorKind::Auth, std::move(m));
}
EngineError EngineError::query(std::string m) {
  return with_message(EngineErrorKind::Query, std::move(m));
}
EngineError EngineError::read_only(std::string m) {
  return with_message(EngineErrorKind::ReadOnly, std::move(m));
}
EngineError EngineError::unsupported(std::string m) {
  return with_message(EngineErrorKind::Unsupported, std::move(m));
}
EngineError EngineError::parse(std::string m) {
  return with_message(EngineErrorKind::Parse, std::move(m));
}
EngineError EngineError::tls_required() { return with_message(EngineErrorKind::TlsRequired, {}); }
EngineError EngineError::timeout() { return with_message(EngineErrorKind::Timeout, {}); }

EngineError EngineError::cert_unknown(std::string fingerprint, std::string subject,
                                      bool self_signed) {
  EngineError e;
  e.kind = EngineErrorKind::CertUnknown;
  e.fingerprint = std::move(fingerprint);
  e.subject = std::move(subject);
  e.self_signed = self_signed;
  return e;
}

EngineError EngineError::cert_changed(std::string expected, std::string got) {
  EngineError e;
  e.kind = EngineErrorKind::CertChanged;
  e.expected = std::move(expected);
  e.got = std::move(got);
  return e;
}

EngineError EngineError::from_driver(const DriverFailure& f) {
  using K = DriverFailure::Kind;
  switch (f.kind) {
    case K::Io:
      return connect(f.message);
    case K::Tls:
      return connect("TLS: " + f.message);
    case K::PoolTimeout:
      return timeout();
    case K::Other:
      return query(f.message);
    case K::Server:
      break;
  }
  const std::string code = f.code.value_or("");
  if (code == "1045" || code == "1044" || code == "28P01" || code == "28000")
    return auth(f.message);
  if (code == "1792" || code == "25006") return read_only(f.message);
  // Codes and this phrase are compared exactly: a lower-case mention of
  // "read only transaction" in some other error is not a read-only refusal.
  if (code == "HY000" && f.message.find("READ ONLY transaction") != std::string::npos) {
    return read_only(f.message);
  }
  // MySQL's max_execution_time, MariaDB's max_statement_time, PostgreSQL's
  // statement_timeout.
  if (code == "3024" || code == "1969" || code == "57014") return timeout();
  if (code.empty()) return query(f.message);
  return query(fmt::format("{} ({})", f.message, code));
}

EngineError EngineError::from_redis_error_text(std::string_view text) {
  std::string message(text);
  if (text.size() < 6) return query(std::move(message));
  if (text.starts_with("NOPERM") || text.starts_with("NOAUTH")) return auth(std::move(message));
  if (text.size() >= 8 && text.starts_with("READONLY")) return read_only(std::move(message));
  return query(std::move(message));
}

std::optional<EngineError> EngineError::from_redis_reply(const RespReply& reply) {
  if (reply.kind != RespReply::Kind::Error) return std::nullopt;
  return from_redis_error_text(reply.text);
}

std::string EngineError::fmt() const {
  switch (kind) {
    case EngineErrorKind::Connect:
      return "connect failed: " + message;
    case EngineErrorKind::Auth:
      return "authentication failed: " + message;
    case EngineErrorKind::Query:
      return message;
    case EngineErrorKind::TlsRequired:
      return "TLS is required but the server does not offer it";
    case EngineErrorKind::CertUnknown:
      return fmt::format("the server certificate is not trusted (sha256 {}, {})", fingerprint,
                         subject);
    case EngineErrorKind::CertChanged:
      return fmt::format("the server certificate changed: expected {}, got {}", expected, got);
    case EngineErrorKind::ReadOnly:
      return "read-only: " + message;
    case EngineErrorKind::Unsupported:
      return "unsupported: " + message;
    case EngineErrorKind::Parse:
      return "parse error: " + message;
    case EngineErrorKind::Timeout:
      return "timed out";
  }
  return message;
}

std::optional<Json> EngineError::data() const {
  if (kind == EngineErrorKind::CertUnknown) {
    Json d = Json::object();
    d["fingerprint"] = fingerprint;
    d["subject"] = subject;
    d["selfSigned"] = self_signed;
    return d;
  }
  if (kind == EngineErrorKind::CertChanged) {
    Json d = Json::object();
    d["expected"] = expected;
    d["got"] = got;
    return d;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const EngineError& e) {
  return os << engine_error_kind_name(e.kind) << ": " << e.fmt();
}

EngineError engine_error_from_io(const std::error_code& ec) {
  if (ec == std::errc::timed_out) return EngineError::timeout();
  return EngineError::connect(ec.message());
}

}  // namespace rz
