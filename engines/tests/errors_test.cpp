// Engine errors: driver and Redis translations, display texts, error data.
#include "engines/errors.h"

#include <gtest/gtest.h>

#include "engines/redis/reply.h"

namespace rz {
namespace {

using K = EngineErrorKind;
using DK = DriverFailure::Kind;

// The table pins how a driver failure becomes a kind and a display text. The code decides first
// for known values such as 57014 or 1045. The two rows with HY000 and similar wording differ in
// message alone, so there the message decides: "cannot run in a READ ONLY transaction" gives
// ReadOnly, the other stays Query.
TEST(EngineErrorTest, DriverFailuresLandInOneKind) {
  struct Case {
    DriverFailure in;
    K kind;
    // Expected result of fmt(), not of the message field. Query appends a non-empty code in
    // parentheses, so a missing code and an empty one both print the bare message, and Timeout
    // drops the driver's message altogether.
    std::string text;
  };
  const Case cases[] = {
      {{DK::Io, {}, "connection reset"}, K::Connect, "connect failed: connection reset"},
      {{DK::Tls, {}, "bad record mac"}, K::Connect, "connect failed: TLS: bad record mac"},
      {{DK::PoolTimeout, {}, ""}, K::Timeout, "timed out"},
      {{DK::Server, "42P01", "relation \"x\" does not exist"},
       K::Query,
       "relation \"x\" does not exist (42P01)"},
      {{DK::Server, "HY000", "in a read only transaction"},
       K::Query,
       "in a read only transaction (HY000)"},
      {{DK::Server, "HY000", "cannot run in a READ ONLY transaction"},
       K::ReadOnly,
       "read-only: cannot run in a READ ONLY transaction"},
      {{DK::Server, std::nullopt, "bare"}, K::Query, "bare"},
      {{DK::Server, "", "empty code"}, K::Query, "empty code"},
      {{DK::Server, "57014", "canceling statement"}, K::Timeout, "timed out"},
      {{DK::Server, "3024", "max execution time"}, K::Timeout, "timed out"},
      {{DK::Server, "1969", "Query execution was interrupted (max_statement_time exceeded)"},
       K::Timeout,
       "timed out"},
      {{DK::Server, "1045", "Access denied"}, K::Auth, "authentication failed: Access denied"},
      {{DK::Server, "28000", "Access denied"}, K::Auth, "authentication failed: Access denied"},
      {{DK::Server, "28P01", "password"}, K::Auth, "authentication failed: password"},
      {{DK::Server, "1792", "ro"}, K::ReadOnly, "read-only: ro"},
      {{DK::Server, "25006", "ro"}, K::ReadOnly, "read-only: ro"},
      {{DK::Other, {}, "protocol error"}, K::Query, "protocol error"},
  };
  for (const auto& c : cases) {
    auto e = EngineError::from_driver(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.in.message;
    EXPECT_EQ(e.fmt(), c.text);
  }
}

// A reply is matched on its leading word. "NOPERM" with nothing after it still counts as Auth,
// while "READONL", one letter short of READONLY, falls back to Query, as does "ERR", which is
// shorter than the prefixes.
TEST(EngineErrorTest, RedisErrorRepliesByPrefixAndLength) {
  struct Case {
    std::string text;
    K kind;
  };
  const Case cases[] = {
      {"NOAUTH Authentication required.", K::Auth},
      {"NOPERM this user has no permissions", K::Auth},
      {"NOPERM", K::Auth},
      {"READONLY You can't write against a read only replica.", K::ReadOnly},
      {"READONL", K::Query},
      {"WRONGTYPE Operation against a key", K::Query},
      {"ERR", K::Query},
  };
  for (const auto& c : cases) {
    auto e = EngineError::from_redis_reply(RespReply::error(c.text));
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->kind, c.kind) << c.text;
    // The message keeps the whole reply, prefix included.
    EXPECT_EQ(e->message, c.text);
  }
  // Only the error reply type yields an error. The bulk string "NOAUTH" carries a matching prefix
  // and must still give nothing, since it is ordinary data.
  for (const auto& r : {RespReply::simple("OK"), RespReply::integer_reply(1),
                        RespReply::bulk("NOAUTH"), RespReply::array({})}) {
    EXPECT_FALSE(EngineError::from_redis_reply(r).has_value());
  }
}

TEST(EngineErrorTest, CertificateKindsShowTheirFieldsAndCarryData) {
  auto u = EngineError::cert_unknown("ab12", "CN=db.local, O=Acme", true);
  EXPECT_EQ(u.fmt(), "the server certificate is not trusted (sha256 ab12, CN=db.local, O=Acme)");
  // The comparison is on exact text, so the order of the keys is pinned too. The self-signed flag
  // appears here and not in fmt().
  EXPECT_EQ(to_text(*u.data()),
            R"({"fingerprint":"ab12","subject":"CN=db.local, O=Acme","selfSigned":true})");
  auto c = EngineError::cert_changed("old", "new");
  EXPECT_EQ(c.fmt(), "the server certificate changed: expected old, got new");
  EXPECT_EQ(to_text(*c.data()), R"({"expected":"old","got":"new"})");
  // A kind without certificate fields has no data at all, rather than an empty object.
  EXPECT_FALSE(EngineError::query("x").data().has_value());
  EXPECT_EQ(EngineError::tls_required().fmt(), "TLS is required but the server does not offer it");
  EXPECT_EQ(EngineError::unsupported("x").fmt(), "unsupported: x");
  EXPECT_EQ(EngineError::parse("x").fmt(), "parse error: x");
  // Query adds no prefix, so an empty message displays as an empty string.
  EXPECT_EQ(EngineError::query("").fmt(), "");
}

TEST(EngineErrorTest, IoErrors) {
  // A timeout gets its own kind here, unlike DriverFailure's Io kind, which the first test maps to
  // Connect.
  EXPECT_EQ(engine_error_from_io(std::make_error_code(std::errc::timed_out)).kind, K::Timeout);
  auto e = engine_error_from_io(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.kind, K::Connect);
  // The wording comes from the platform, so it is taken from the same error code instead of being
  // spelled out. The message has no "connect failed: " prefix, which fmt() adds.
  EXPECT_EQ(e.message, std::make_error_code(std::errc::connection_refused).message());
}

}  // namespace
}  // namespace rz
