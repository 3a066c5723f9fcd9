// What a call that fails says, through the windowless host from fresh data
// folders: each failure names what is wrong where a person can act on it.
// A connection that cannot be made names its address and, when another
// kind of server answered there, that server; a misspelt statement says it
// could not be read; a used-up confirmation says why a new one is asked
// for; a table page's error is the server's own; a line or a member of the
// wrong form, and an export to a relative path, are refused by name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::TempDir;

// A loopback port nothing listens on: bound, then closed again.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces leave the port at 0, so bind lets the kernel pick a free one, which getsockname
  // then reads back. It has to be read before the close.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts no host by itself: each test, or a derived SetUp, calls start, so a test can first
// prepare the folder the host runs in. TearDown then also checks that the host ends with status 0
// once its input closes.
class ErrorTexts : public ::testing::Test {
 protected:
  void start(std::optional<fs::path> cwd = std::nullopt) {
    host.emplace(headless_args(dir.path() / "data"), std::vector<std::string>{}, cwd);
    // The expected messages are English and compared word for word, so the language is set before
    // any call whose text is checked.
    host->call("app.locale", Json{{"lang", "en"}});
    dev = result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
  }
  void TearDown() override {
    if (!host) return;  // SetUp ended before the host started (no peers)
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0) << host->error_text();
  }

  // Declared before `host` and so destroyed after it: the data folder outlives the process that
  // uses it.
  TempDir dir;
  std::optional<HostProcess> host;
  std::string dev;
};

TEST_F(ErrorTexts, ACallOfTheWrongFormIsRefusedByName) {
  // A sibling of the data folder, so what the host keeps there cannot disturb the emptiness check
  // at the end.
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  start(work);
  // Positions count from 1: in the second line the comma is character 32 and the brace after it,
  // where a member name should stand, is character 33. The third line is cut inside a text, so its
  // message gives no position.
  struct Line {
    std::string text, message;
  } lines[] = {
      {"hello", "the request is not valid JSON: it cannot be read from character 1 on (hello)"},
      {R"({"id": 7, "method": "app.state",})",
       "the request is not valid JSON: it cannot be read from character 33 on (})"},
      {R"({"id": 7, "method": "app.state", "params": {"x": "a long value of the request…)",
       "the request is not valid JSON: the line ends before the value is complete"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    host->send_raw(l.text + "\n");
    // A line that cannot be parsed yields no id, so its answer carries null, even for the two
    // lines that contain "id": 7. Reading each answer before sending the next line keeps the null
    // ids apart.
    Json answer = host->answer(nullptr);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
    EXPECT_EQ(answer["error"]["message"], l.message);
  }

  // No connection is saved in this test, so "c-none" names none; the export cases still expect the
  // complaint about the path. From the working folder, "out.csv" and "../work/out.csv" would both
  // land in `work`, which is why its emptiness proves that neither was written.
  struct Case {
    std::string method;
    Json params;
    std::string message;
  } cases[] = {
      {"conn.open", Json{{"connId", 42}}, "connId: expected a text"},
      {"conn.open", Json::object(), "missing connId"},
      {"export",
       Json{{"connId", "c-none"}, {"stmt", "SELECT 1"}, {"format", "csv"}, {"path", "out.csv"}},
       "an export path must be a whole path starting with /, not a relative one"},
      {"export",
       Json{{"connId", "c-none"},
            {"stmt", "SELECT 1"},
            {"format", "csv"},
            {"path", "../work/out.csv"}},
       "an export path must be a whole path starting with /, not a relative one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + to_text(c.params));
    Json answer = host->call(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], "bad_request") << to_text(answer);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
  // Nothing was written into the folder the program runs in.
  EXPECT_TRUE(fs::is_empty(work));
}

// Against the servers of scripts/peers.
class PeerErrorTexts : public ErrorTexts {
 protected:
  // The peers come first: without them no host is started, and TearDown finds `host` empty.
  void SetUp() override {
    peers = rz::testing::require_peers();
    start();
  }
  // A connection that is tested without being saved, and without a password; only the kind and the
  // address vary between cases.
  Json form(const std::string& kind, const std::string& host_name, int port) {
    return Json{{"envId", dev}, {"name", "probe"},  {"kind", kind},    {"host", host_name},
                {"port", port}, {"readUser", "rz"}, {"database", "rz"}};
  }
  std::string saved(const std::string& kind, const std::string& env) {
    return result_of(host->call(
        "conn.save", rz::testing::peer_conn_save(peers, kind, env, kind + "-" + env)))["id"];
  }
  int port(const char* key) { return std::stoi(peers.at(key)); }
  rz::testing::Peers peers;
};

TEST_F(PeerErrorTexts, AConnectionThatCannotBeMadeSaysWhereAndWhatAnswered) {
  const int pg = port("RZ_PG_PORT"), maria = port("RZ_MYSQL_PORT"), closed = closed_port();
  const std::string at_pg = "Could not connect to 127.0.0.1:" + std::to_string(pg) + ": ";
  const std::string at_maria = "Could not connect to 127.0.0.1:" + std::to_string(maria) + ": ";
  const std::string at_closed = "Could not connect to 127.0.0.1:" + std::to_string(closed) + ": ";
  // The message is `starts`, then (when `between`) some text of the
  // server's or the resolver's own, then `then`.
  struct Case {
    // For the MariaDB case `starts` ends with "(" and `then` begins with ")", so what the server
    // says of itself between them is not fixed here. With an empty `then`, as for the unknown
    // host, `between` demands that some reason follows the colon.
    Json conn;
    std::string starts, then;
    bool between;
  } cases[] = {
      {form("mysql", "127.0.0.1", pg), at_pg,
       "a PostgreSQL server answered at this address, not a MySQL server", false},
      {form("postgres", "127.0.0.1", maria), at_maria + "a MariaDB server (",
       ") answered at this address, not a PostgreSQL server", true},
      {form("postgres", "127.0.0.1", closed), at_closed, "Connection refused", false},
      {form("mysql", "127.0.0.1", closed), at_closed, "Connection refused", false},
      {form("postgres", "no-such-host.invalid", 5432),
       "Could not connect to no-such-host.invalid:5432: ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.conn));
    const auto began = std::chrono::steady_clock::now();
    Json tested = result_of(host->call("conn.test", Json{{"conn", c.conn}}));
    // At once: no connect time limit runs out on the way.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    EXPECT_EQ(tested["ok"], false) << to_text(tested);
    EXPECT_EQ(tested["error"]["code"], "connect");
    const std::string message = tested["error"].value("message", "");
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
    EXPECT_TRUE(message.ends_with(c.then)) << message;
    // Longer than both parts together means there is text between them. When `between` is false
    // this leaves no room for extra words, so the three checks together pin the whole message.
    EXPECT_EQ(message.size() > c.starts.size() + c.then.size(), c.between) << message;
  }
  // The right kind on each port still connects.
  for (const char* kind : {"postgres", "mysql"}) {
    // The counterpart to the refusals above: a host that failed every connection would pass those
    // cases but not this one.
    Json save = rz::testing::peer_conn_save(peers, kind, dev, "right");
    EXPECT_EQ(result_of(host->call("conn.test", save))["ok"], true) << kind;
  }
}

TEST_F(PeerErrorTexts, AStatementThatCannotBeReadSaysSoAndAPageErrorIsTheServers) {
  // All four are held back as writes. The last two can be read and get the short message alone,
  // which shows that the explanation is added just for statements that could not be read.
  struct Case {
    const char* kind;
    std::string stmt, message;
  } cases[] = {
      {"postgres", "SELEC 1",
       "The statement could not be read (syntax error at or near \"SELEC\"), so it counts as a "
       "write. This write needs confirmation"},
      {"mysql", "SELEC 1",
       "The statement could not be read (SELEC begins no statement), so it counts as a write. "
       "This write needs confirmation"},
      {"postgres", "CREATE TABLE rz_never (a int)", "This write needs confirmation"},
      {"mysql", "CREATE TABLE rz_never (a int)", "This write needs confirmation"},
  };
  std::map<std::string, std::string> conns;
  for (const char* kind : {"postgres", "mysql"}) conns[kind] = saved(kind, dev);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.stmt);
    // No confirmation is sent, so the statement is held back and rz_never is not created.
    Json answer = host->call("run", Json{{"connId", conns[c.kind]}, {"stmt", c.stmt}});
    EXPECT_EQ(answer["error"]["code"], "needs_confirm") << to_text(answer);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
  for (const char* kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    // The two servers word a missing table differently, so the test looks for the table's name and
    // not for a full text.
    Json page = host->call("table.rows", Json{{"connId", conns[kind]}, {"table", "rz_no_such"}});
    const std::string message = page["error"].value("message", "");
    EXPECT_EQ(page["error"]["code"], "query") << to_text(page);
    EXPECT_NE(message.find("rz_no_such"), std::string::npos) << message;
    EXPECT_FALSE(message.starts_with("statement ")) << message;
  }
}

// Follows three tokens: `used` is spent by a wrong environment name, `fresh` by a different
// statement, and `good` runs the write. Each refusal of a spent or misused token brings a new
// token with it.
TEST_F(PeerErrorTexts, AConfirmationThatWasUsedUpSaysWhyANewOneIsAsked) {
  const std::string guarded = result_of(
      host->call("env.save", Json{{"env", {{"name", "Guarded"}, {"protected", true}}}}))["id"];
  const std::string conn = saved("postgres", guarded);
  // The process id keeps test runs that share a server from meeting each other's table.
  const std::string table = "rz_confirm_" + std::to_string(::getpid());
  const std::string create = "CREATE TABLE " + table + " (a int)";
  auto run = [&](const std::string& stmt, std::optional<Json> confirm = std::nullopt) {
    Json params{{"connId", conn}, {"stmt", stmt}};
    // Without a confirmation the member is left out altogether, not sent as null.
    if (confirm) params["confirm"] = *confirm;
    return host->call("run", params);
  };
  auto exists = [&] {
    // to_regclass gives NULL for a name that does not exist, so the query answers true or false
    // where a direct SELECT from the table would fail. As a read it needs no confirmation.
    Json r = result_of(run("SELECT to_regclass('" + table + "') IS NOT NULL AS e"));
    return r["results"][0]["rows"][0][0] == true;
  };
  auto token_of = [](const Json& answer) {
    EXPECT_EQ(answer["error"]["code"], "needs_confirm") << to_text(answer);
    return answer["error"]["data"].value("token", "");
  };

  Json first = run(create);
  EXPECT_EQ(first["error"]["message"], "This write needs confirmation");
  const std::string used = token_of(first);
  // "guarded" differs from "Guarded" in case alone, so the name must match exactly. The failed
  // attempt still uses up the token, as the next call shows.
  Json wrong_name = run(create, Json{{"token", used}, {"envName", "guarded"}});
  EXPECT_EQ(wrong_name["error"]["code"], "bad_request");
  EXPECT_EQ(wrong_name["error"]["message"], "Type the environment name Guarded to confirm");

  Json again = run(create, Json{{"token", used}, {"envName", "Guarded"}});
  EXPECT_EQ(again["error"]["message"],
            "The confirmation sent was used already, or was not given here: this write needs a "
            "new confirmation");
  const std::string fresh = token_of(again);
  EXPECT_NE(fresh, used);
  // Same table name but column b instead of a: the token belongs to the exact statement it was
  // given for.
  Json other =
      run("CREATE TABLE " + table + " (b int)", Json{{"token", fresh}, {"envName", "Guarded"}});
  EXPECT_EQ(other["error"]["message"],
            "The confirmation sent was given for another statement, connection or database, and "
            "is used up: this write needs a new confirmation");
  // Four calls have carried a CREATE by now, and none of them may have run.
  EXPECT_FALSE(exists());

  // A token used as it was given runs the write.
  const std::string good = token_of(run(create));
  Json ran = run(create, Json{{"token", good}, {"envName", "Guarded"}});
  EXPECT_TRUE(ran.contains("result")) << to_text(ran);
  EXPECT_TRUE(exists());
  const std::string drop = "DROP TABLE " + table;
  // Dropping is a write too: the inner run is refused and supplies the token, the outer one spends
  // it. Its answer is not looked at, so the check below is what proves the drop, which also leaves
  // the server without the table.
  run(drop, Json{{"token", token_of(run(drop))}, {"envName", "Guarded"}});
  EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace rz
