// Calls the handlers refuse, through the windowless host from fresh data
// folders: each refusal answers its code and a message that says what is
// wrong, and the store (and the dictation words) are as they were before
// it. A connection name repeated in one environment, a tunnel in use, an
// unknown connection, member or recording, a word list that was not sent,
// settings of the wrong form, TLS asked for by the connection itself, a
// write the connection has no account for, and a name echoed back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::Computer;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::Person;
using rz::testing::result_of;
using rz::testing::SqliteFile;
using rz::testing::TempDir;

// What a refusal must leave as it was: the workspace rows with their
// sealed parts and versions, the keys and pins, and the dictation words.
std::string store_state(const fs::path& data) {
  SqliteFile db(data / "rozuzover.sqlite");
  std::string out;
  for (const char* sql :
       {"SELECT id || '|' || team || '|' || version || '|' || data FROM workspaces ORDER BY id",
        "SELECT ws || '|' || id || '|' || version || '|' || deleted || '|' || data FROM envs "
        "ORDER BY ws, id",
        "SELECT ws || '|' || id || '|' || env_id || '|' || version || '|' || deleted || '|' || "
        "IFNULL(sealed_read, '') || '|' || IFNULL(sealed_write, '') || '|' || "
        "IFNULL(updated_at, '') FROM objects ORDER BY ws, id",
        "SELECT ws || '|' || env_id || '|' || slot || '|' || epoch FROM keys ORDER BY 1",
        "SELECT kind || '|' || target || '|' || fp FROM pins ORDER BY 1"}) {
    for (const auto& row : db.texts(sql)) out += row + "\n";
  }
  out += rz::testing::read_file(data / "speech-vocabulary.json");
  return out;
}

struct Refusal {
  std::string method;
  Json params;
  std::string code, message;
};

// Each call is refused with its code and message, and changes nothing.
void expect_refusals(HostProcess& host, const fs::path& data, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + to_text(c.params).substr(0, 200));
    const std::string before = store_state(data);
    Json answer = host.call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << to_text(answer).substr(0, 500);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(store_state(data), before);
  }
}

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    host.emplace(headless_args(data()));
    host->call("app.locale", Json{{"lang", "en"}});
    dev = result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
    prod = result_of(host->call("env.save", Json{{"env", {{"name", "Prod"}}}}))["id"];
  }
  void TearDown() override {
    if (!host) return;  // SetUp ended before the host started (no peers)
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0) << host->error_text();
  }
  fs::path data() const { return dir.path() / "data"; }

  std::string conn(const std::string& env, const std::string& name, Json extra = Json::object()) {
    Json form{{"envId", env}, {"name", name}, {"host", "db.internal"}, {"port", 5432}};
    for (auto& [k, v] : extra.items()) form[k] = v;
    return result_of(host->call("conn.save", Json{{"conn", form}}))["id"];
  }

  TempDir dir;
  std::optional<HostProcess> host;
  std::string dev, prod;
};

TEST_F(Refusals, WorkspaceEditsThatWouldLoseOrHideSomethingChangeNothing) {
  const std::string orders = conn(dev, "orders");
  const std::string billing = conn(dev, "billing");
  const std::string prod_orders = conn(prod, "orders");  // another environment: no repeat
  const std::string jump = result_of(host->call(
      "tunnel.save",
      Json{{"tunnel",
            {{"envId", dev}, {"name", "jump"}, {"host", "bastion"}, {"user", "ops"}}}}))["id"];
  conn(dev, "via", Json{{"tunnelId", jump}});
  const Json form{{"host", "db.internal"}, {"port", 5432}};
  auto save = [&](Json conn) {
    for (auto& [k, v] : form.items()) conn[k] = v;
    return Json{{"conn", std::move(conn)}};
  };
  const std::string repeated = "Dev already has a connection named orders: choose another name";
  expect_refusals(
      *host, data(),
      {
          {"conn.save", save({{"envId", dev}, {"name", "orders"}}), "bad_request", repeated},
          {"conn.save", save({{"envId", dev}, {"id", billing}, {"name", "orders"}}), "bad_request",
           repeated},
          {"conn.save", save({{"envId", dev}, {"id", prod_orders}, {"name", "orders"}}),
           "bad_request", repeated},
          {"obj.move", Json{{"id", prod_orders}, {"envId", dev}}, "bad_request", repeated},
          {"obj.move", Json{{"id", prod_orders}, {"envId", dev}, {"dryRun", true}}, "bad_request",
           repeated},
          {"tunnel.delete", Json{{"id", jump}}, "in_use",
           "Still used by via: switch it to Direct or another tunnel first"},
          {"conn.objects", Json{{"connId", "nope"}}, "not_found", "Connection not found"},
          {"conn.structure", Json{{"connId", jump}, {"object", "t"}}, "not_found",
           "Connection not found"},
          {"team.audit.export", Json{{"path", (dir.path() / "audit.csv").string()}}, "bad_request",
           "The personal workspace keeps no audit log: only team workspaces have one"},
      });
  EXPECT_FALSE(fs::exists(dir.path() / "audit.csv"));

  // A save that keeps a connection's own name and environment goes
  // through, and names compare exactly, as a tool's connection argument
  // does.
  EXPECT_EQ(result_of(host->call("conn.save", save({{"envId", dev},
                                                    {"id", orders},
                                                    {"name", "orders"},
                                                    {"database", "sales"}})))["database"],
            "sales");
  EXPECT_FALSE(conn(dev, "Orders").empty());
}

TEST_F(Refusals, AWordListIsReplacedOnlyByAListThatWasSent) {
  Json kept = result_of(
      host->call("speech.vocabulary.myWords", Json{{"words", Json::array({"alpha", "beta"})}}));
  ASSERT_EQ(kept["mine"], Json::array({"alpha", "beta"})) << to_text(kept);
  expect_refusals(
      *host, data(),
      {
          {"speech.vocabulary.myWords", Json::object(), "bad_request", "missing words"},
          {"speech.vocabulary.myWords", Json{{"word", Json::array({"gamma"})}}, "bad_request",
           "word: not a known member"},
          {"speech.vocabulary.myWords", Json{{"words", nullptr}}, "bad_request", "missing words"},
          {"speech.piece", Json{{"id", "not an id!"}}, "bad_request",
           "id must be 1 to 64 ASCII letters and digits"},
      });
  EXPECT_EQ(result_of(host->call("speech.vocabulary"))["mine"], Json::array({"alpha", "beta"}));
  // An explicit empty list still empties it.
  EXPECT_EQ(
      result_of(host->call("speech.vocabulary.myWords", Json{{"words", Json::array()}}))["mine"],
      Json::array());
}

// Against the plain PostgreSQL server of scripts/peers, which offers no TLS.
class PeerRefusals : public Refusals {
 protected:
  void SetUp() override {
    peers = rz::testing::require_peers();
    Refusals::SetUp();
  }
  Json pg_form(const std::string& env, Json extra = Json::object()) {
    Json p =
        rz::testing::peer_conn_save(peers, "postgres", env, "pg-" + std::to_string(::getpid()));
    for (auto& [k, v] : extra.items()) p["conn"][k] = v;
    return p;
  }
  rz::testing::Peers peers;
};

TEST_F(PeerRefusals, AServerWithoutTlsIsRefusedInTheWordsOfTheRuleThatAskedForIt) {
  const std::string strict = result_of(
      host->call("env.save", Json{{"env", {{"name", "Strict"}, {"requireTls", true}}}}))["id"];
  struct Case {
    std::string env;
    Json extra;
    std::string message;
  } cases[] = {
      {dev, Json{{"tls", "require"}},
       "This connection is set to require TLS, but the server offers no encrypted connection"},
      {dev, Json{{"pinnedCert", std::string(64, 'a')}},
       "This connection has a pinned certificate, so it needs TLS, but the server offers no "
       "encrypted connection"},
      {strict, Json::object(),
       "This environment requires TLS, but the server offers no encrypted connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.extra));
    Json tested = result_of(host->call("conn.test", pg_form(c.env, c.extra)));
    EXPECT_EQ(tested["ok"], false) << to_text(tested);
    EXPECT_EQ(tested["error"]["code"], "tls_required");
    EXPECT_EQ(tested["error"]["message"], c.message);
  }
  // Preferred TLS falls back to plain on this server.
  EXPECT_EQ(result_of(host->call("conn.test", pg_form(dev, Json{{"tls", "prefer"}})))["ok"], true);
}

TEST_F(PeerRefusals, AWriteWithoutAWriteAccountIsRefusedBeforeAnyoneIsAsked) {
  const std::string guarded = result_of(
      host->call("env.save", Json{{"env", {{"name", "Guarded"}, {"protected", true}}}}))["id"];
  Json form = pg_form(guarded);
  form["conn"].erase("writeUser");
  form["secrets"].erase("writePassword");
  const std::string conn_id = result_of(host->call("conn.save", form))["id"];
  const std::string table = "rz_refused_" + std::to_string(::getpid());
  Json refused =
      host->call("run", Json{{"connId", conn_id}, {"stmt", "CREATE TABLE " + table + " (a int)"}});
  EXPECT_EQ(refused["error"]["code"], "forbidden") << to_text(refused);
  EXPECT_EQ(refused["error"]["message"], "You don't have this connection's read-write account");
  Json gone = result_of(host->call(
      "run",
      Json{{"connId", conn_id}, {"stmt", "SELECT to_regclass('" + table + "') IS NULL AS g"}}));
  EXPECT_EQ(gone["results"][0]["rows"][0][0], true) << to_text(gone);

  // A name the server can't find comes back cut, not whole.
  const std::string huge(1000, 'n');
  Json missing = host->call("conn.structure", Json{{"connId", conn_id}, {"object", huge}});
  ASSERT_TRUE(missing.contains("error")) << to_text(missing).substr(0, 300);
  const std::string message = missing["error"]["message"];
  EXPECT_LT(message.size(), 2500u);
  EXPECT_NE(message.find(std::string(100, 'n') + "…"), std::string::npos) << message;
}

// Team calls of an Admin against the maker-site peer.
class TeamRefusals : public rz::testing::FreshHosts {};

TEST_F(TeamRefusals, AnUnknownMemberOrSettingsOfTheWrongFormChangeNothing) {
  Computer& ann = computer(Person{"u-ann", "Ann", "ann@example.com"});
  sign_in(ann);
  create_team(ann, "Crew");
  ann->call("app.locale", Json{{"lang", "en"}});
  ann->events.clear();
  expect_refusals(
      *ann, ann.data(),
      {
          {"team.remove", Json{{"memberId", "m-nobody"}}, "not_found", "Member not found"},
          {"team.cancelInvite", Json{{"memberId", "m-nobody"}}, "not_found", "Member not found"},
          {"team.settings.save", Json{{"settings", {{"maxRows", -1}}}}, "bad_request",
           "settings.maxRows: expected a whole number from 0 to 9223372036854775807"},
          {"team.settings.save", Json{{"settings", {{"audit", "yes"}}}}, "bad_request",
           "settings.audit: expected true or false"},
      });
  for (const auto& e : ann->events)
    EXPECT_TRUE(e["event"] != "workspace" && e["event"] != "tree") << to_text(e);

  // A tunnel saved under an id nothing holds yet is made with that id, as
  // a connection is.
  const std::string ops = result_of(ann->call("env.save", Json{{"env", {{"name", "Ops"}}}}))["id"];
  for (const char* method : {"tunnel.save", "conn.save"}) {
    SCOPED_TRACE(method);
    const bool tunnel = std::string_view(method) == "tunnel.save";
    const std::string id = tunnel ? "t-fresh" : "c-fresh";
    Json form{{"envId", ops}, {"id", id}, {"name", "jump"}, {"host", "bastion"}};
    form[tunnel ? "user" : "port"] = tunnel ? Json("ops") : Json(5432);
    EXPECT_EQ(result_of(ann->call(method, Json{{tunnel ? "tunnel" : "conn", form}}))["id"], id);
  }
}

}  // namespace
}  // namespace rz
