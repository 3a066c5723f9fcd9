// Engine model: kinds, connect input helpers, server information JSON.
#include "engines/model.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace rz {
namespace {

// The list is written out by hand, so a kind added to the enum is checked here only after it joins
// the loop.
TEST(EngineModelTest, KindTextsRoundTrip) {
  for (auto k : {EngineKind::MySql, EngineKind::Postgres, EngineKind::Redis, EngineKind::Mongo,
                 EngineKind::Elastic}) {
    EXPECT_EQ(parse_engine_kind(engine_kind_text(k)), k);
  }
  EXPECT_EQ(engine_kind_text(EngineKind::Postgres), "postgres");
  // Parsing is case-sensitive: "postgres" maps back to its kind in the loop above, while a capital
  // P gives an empty optional.
  EXPECT_FALSE(parse_engine_kind("Postgres").has_value());
}

// Restores the interface language a test changed.
struct LangScope {
  // The member initialiser runs before the constructor body, so the old language is saved before
  // set_ui_lang replaces it.
  Lang before = ui_lang();
  explicit LangScope(Lang lang) { set_ui_lang(lang); }
  ~LangScope() { set_ui_lang(before); }
};

TEST(EngineModelTest, PlainServerInfoJsonListsCapsAlphabetically) {
  // The expected note is English text, so the language must be fixed before to_json runs.
  LangScope english(Lang::en);
  ServerInfo info;
  info.kind = EngineKind::Redis;
  info.version = "7.2.4";
  info.major = 7;
  info.minor = 2;
  info.tls = tls_summary(std::nullopt);
  // Inserted as transactions, multi_db, explain; the whole text is compared, so the output order
  // counts too.
  info.caps["transactions"] = true;
  info.caps["multi_db"] = false;
  info.caps["explain"] = false;
  EXPECT_EQ(to_text(info.to_json()),
            R"({"kind":"redis","version":"7.2.4","major":7,"minor":2,)"
            R"("tls":{"encrypted":false,"fingerprint":null,"verified":"none",)"
            R"("note":"Not encrypted: this connection runs in plain text, without TLS"},)"
            R"("caps":{"explain":false,"multi_db":false,"transactions":true}})");
}

TEST(EngineModelTest, TlsSummaryOfAPlan) {
  auto s = tls_summary(TlsPlan{"ab", "pinned", false});
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.verified, "pinned");
  EXPECT_EQ(s.fingerprint, "ab");
  EXPECT_FALSE(s.to_json().contains("note"));
}

TEST(EngineModelTest, PlainTlsSummarySaysSoInTheInterfaceLanguage) {
  // Built before the switch to Chinese: the note must follow the language in force when to_json
  // runs.
  const TlsSummary plain = tls_summary(std::nullopt);
  LangScope chinese(Lang::zh);
  EXPECT_EQ(plain.to_json()["note"], "未加密：此连接以明文传输，未使用 TLS");
}

TEST(EngineModelTest, ConnectSpecHelpers) {
  ConnectSpec spec;
  spec.host = "127.0.0.1";
  EXPECT_EQ(spec.time_limit().count(), 15000);
  EXPECT_EQ(pool_options(spec).acquire_timeout.count(), 15000);
  spec.timeout_ms = 2000;
  EXPECT_EQ(pool_options(spec).acquire_timeout.count(), 2000);
  EXPECT_EQ(spec.server_name(), "127.0.0.1");
  // An empty tls_name counts as not given, so the host is still the name used.
  spec.tls_name = "";
  EXPECT_EQ(spec.server_name(), "127.0.0.1");
  spec.tls_name = "db.example.com";
  EXPECT_EQ(spec.server_name(), "db.example.com");

  // Non-empty strings and numbers come back as text (9200 as "9200"); a boolean, an object, a
  // missing key or an empty string gives nothing.
  spec.options = Json::parse(R"({"scheme":"https","port":9200,"flag":true,"o":{},"empty":""})");
  EXPECT_EQ(option_text(spec, "scheme"), "https");
  EXPECT_EQ(option_text(spec, "port"), "9200");
  EXPECT_FALSE(option_text(spec, "flag"));
  EXPECT_FALSE(option_text(spec, "o"));
  EXPECT_FALSE(option_text(spec, "missing"));
  EXPECT_FALSE(option_text(spec, "empty"));
  spec.options = Json::array();
  EXPECT_FALSE(option_text(spec, "scheme"));
}

TEST(EngineModelTest, RunOptionDefaultsAndCeiling) {
  RunOptions o;
  EXPECT_EQ(o.row_cap(), 10000u);
  EXPECT_EQ(o.time_limit().count(), 30000);
  // 50000000 is cut to the ceiling of 10000000, while 7 is kept as asked.
  o.max_rows = 50000000;
  EXPECT_EQ(o.row_cap(), 10000000u);
  o.max_rows = 7;
  EXPECT_EQ(o.row_cap(), 7u);
}

}  // namespace
}  // namespace rz
