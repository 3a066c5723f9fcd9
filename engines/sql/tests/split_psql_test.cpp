// The PostgreSQL splitter against psql: psql runs each script of
// tests/data/psql_cut/ against a small server of our own on a thread, which
// answers every query with an empty result (and takes COPY … FROM STDIN
// data), and records the statements as psql sends them. Our split of the
// same script must give the same statements, compared token by token so
// that white space, comments and psql's trailing semicolon don't count.
//
// RZ_PSQL_CUT_DIR names a further folder of *.sql scripts to compare (for
// one, PostgreSQL's regression scripts); psql's backslash commands and
// COPY data blocks are taken out of those first, from both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "engines/sql/split.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"

extern char** environ;

namespace rz::sql {
namespace {

namespace fs = std::filesystem;

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t be32(const unsigned char* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

void message(std::string& out, char type, std::string_view body) {
  out.push_back(type);
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
}

void send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (const SqlToken& t : tokenize_statement(SqlDialect::Postgres, text))
    if (t.kind == SqlTokenKind::Word) out.push_back(t.text);
  return out;
}

// Serves one psql session on `fd` and returns the queries it sent.
std::vector<std::string> serve(int fd) {
  std::vector<std::string> queries;
  unsigned char head[8];
  // SSL and GSS requests are declined, then comes the startup message.
  for (;;) {
    if (!read_exact(fd, head, 8)) return queries;
    const std::uint32_t len = be32(head), code = be32(head + 4);
    std::string rest(len - 8, '\0');
    if (!read_exact(fd, rest.data(), rest.size())) return queries;
    if (code == 80877103 || code == 80877104) {
      send_all(fd, "N");
      continue;
    }
    break;
  }
  std::string hello;
  message(hello, 'R', std::string("\0\0\0\0", 4));
  for (auto [k, v] :
       std::array<std::pair<const char*, const char*>, 5>{{{"server_version", "15.0"},
                                                           {"client_encoding", "UTF8"},
                                                           {"standard_conforming_strings", "on"},
                                                           {"DateStyle", "ISO, MDY"},
                                                           {"integer_datetimes", "on"}}})
    message(hello, 'S', std::string(k) + '\0' + v + '\0');
  message(hello, 'K', std::string("\0\0\0\1\0\0\0\1", 8));
  message(hello, 'Z', "I");
  send_all(fd, hello);
  for (;;) {
    unsigned char h[5];
    if (!read_exact(fd, h, 5)) return queries;
    std::string body(be32(h + 1) - 4, '\0');
    if (!read_exact(fd, body.data(), body.size())) return queries;
    if (h[0] == 'X') return queries;
    if (h[0] == 'S') {
      // The extended protocol is not spoken here: refuse, and stay ready.
      std::string reply;
      message(reply, 'E',
              std::string("SERROR") + '\0' + "C0A000" + '\0' + "Mnot here" + '\0' + '\0');
      message(reply, 'Z', "I");
      send_all(fd, reply);
      continue;
    }
    if (h[0] != 'Q') continue;
    if (!body.empty() && body.back() == '\0') body.pop_back();
    queries.push_back(body);
    std::string reply;
    const auto w = words(body);
    const bool copy = !w.empty() && w[0] == "COPY";
    if (copy && std::find(w.begin(), w.end(), "STDIN") != w.end()) {
      message(reply, 'G', std::string("\0\0\0", 3));
      send_all(fd, reply);
      reply.clear();
      for (;;) {
        if (!read_exact(fd, h, 5)) return queries;
        std::string data(be32(h + 1) - 4, '\0');
        if (!read_exact(fd, data.data(), data.size())) return queries;
        if (h[0] == 'c' || h[0] == 'f') break;
      }
    } else if (copy && std::find(w.begin(), w.end(), "STDOUT") != w.end()) {
      message(reply, 'H', std::string("\0\0\0", 3));
      message(reply, 'c', "");
    }
    message(reply, 'C', std::string("OK") + '\0');
    message(reply, 'Z', "I");
    send_all(fd, reply);
  }
}

// The statements psql sends for the script at `path`.
std::vector<std::string> psql_cut(const fs::path& path) {
  const testing::LoopbackListener l = testing::listen_loopback();
  std::vector<std::string> queries;
  std::thread server([&] {
    const int fd = ::accept(l.fd, nullptr, nullptr);
    if (fd < 0) return;
    // A psql that waits for something we don't send is cut off, not waited for.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    queries = serve(fd);
    ::close(fd);
  });
  const std::string port = std::to_string(l.port), file = path.string();
  std::vector<std::string> args = {"psql", "-X", "-q", "-h", "127.0.0.1", "-p", port,       "-U",
                                   "rz",   "-d", "rz", "-f", file,        "-o", "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "psql", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ::shutdown(l.fd, SHUT_RDWR);
    ::close(l.fd);
    server.join();
    ADD_FAILURE() << "psql could not be started";
    return {};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::shutdown(l.fd, SHUT_RDWR);
  server.join();
  ::close(l.fd);
  return queries;
}

// A statement as its tokens, without trailing semicolons; empty when it
// holds nothing else.
std::string shape(std::string_view text) {
  auto toks = tokenize_statement(SqlDialect::Postgres, text);
  while (!toks.empty() && toks.back().kind == SqlTokenKind::Punct && toks.back().text == ";")
    toks.pop_back();
  std::string out;
  for (const SqlToken& t : toks) {
    out += std::to_string(static_cast<int>(t.kind));
    out += t.text;
    out.push_back('\x01');
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// psql's own commands out of a script: lines that begin with a backslash
// command, a one-line COPY … FROM STDIN with its data up to "\.", and a
// \g-style command that ends a query, which becomes a semicolon.
std::string without_psql_commands(std::string_view text) {
  std::string out;
  bool in_copy = false;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = trim_space(line);
    if (in_copy) {
      if (t == "\\.") in_copy = false;
      continue;
    }
    if (t.starts_with("\\")) continue;
    std::string l(line);
    for (const char* cmd :
         {" \\gset", " \\gx", " \\gexec", " \\gdesc", " \\g", " \\crosstabview", " \\bind"}) {
      const auto at = l.rfind(cmd);
      if (at != std::string::npos) {
        l = l.substr(0, at) + ";";
        break;
      }
    }
    const std::string lower = to_ascii_lower(l);
    if (lower.find("from stdin") != std::string::npos && lower.find(';') != std::string::npos) {
      in_copy = true;
      continue;
    }
    out += l;
    out += '\n';
  }
  return out;
}

// Compares one script; the differences, at most `limit` of them.
std::vector<std::string> differences(const fs::path& path, std::size_t limit) {
  const auto sent = psql_cut(path);
  std::vector<std::string> theirs, ours;
  for (const std::string& q : sent)
    if (!shape(q).empty()) theirs.push_back(q);
  for (const std::string& s : split_statements(SqlDialect::Postgres, read_file(path)))
    ours.push_back(s);
  std::vector<std::string> out;
  std::size_t i = 0;
  for (; i < theirs.size() && i < ours.size() && out.size() < limit; ++i) {
    if (shape(theirs[i]) == shape(ours[i])) continue;
    out.push_back(path.filename().string() + " statement " + std::to_string(i) +
                  ":\n  psql: " + theirs[i].substr(0, 300) + "\n  ours: " + ours[i].substr(0, 300));
    break;  // one cut apart shifts every later statement
  }
  if (out.empty() && theirs.size() != ours.size())
    out.push_back(path.filename().string() + ": psql sent " + std::to_string(theirs.size()) +
                  " statements, we cut " + std::to_string(ours.size()) + "; the next:\n  " +
                  (theirs.size() > i ? "psql: " + theirs[i].substr(0, 300)
                                     : "ours: " + ours[i].substr(0, 300)));
  return out;
}

bool have_psql() { return std::system("psql --version >/dev/null 2>&1") == 0; }

TEST(SqlSplitPsqlTest, FixturesCutAsPsqlCutsThem) {
  if (!have_psql()) {
    RZ_MISSING_PEER("psql (postgresql-client) is not installed");
  }
  const fs::path dir = fs::path(RZ_ENGINES_TEST_DATA) / "psql_cut";
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".sql") continue;
    ++files;
    for (const std::string& d : differences(e.path(), 5)) ADD_FAILURE() << d;
  }
  EXPECT_GT(files, 0u);
}

TEST(SqlSplitPsqlTest, FurtherScriptsFromTheEnvironment) {
  const char* dir = std::getenv("RZ_PSQL_CUT_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "RZ_PSQL_CUT_DIR not set";
  if (!have_psql()) GTEST_SKIP() << "psql is not installed";
  const fs::path scratch =
      fs::temp_directory_path() / ("rz-psql-cut-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::vector<fs::path> scripts;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".sql") scripts.push_back(e.path());
  std::sort(scripts.begin(), scripts.end());
  std::size_t differing = 0;
  for (const fs::path& p : scripts) {
    const fs::path clean = scratch / p.filename();
    std::ofstream(clean, std::ios::binary) << without_psql_commands(read_file(p));
    const auto diffs = differences(clean, 1);
    if (!diffs.empty()) ++differing;
    for (const std::string& d : diffs) ADD_FAILURE() << d;
  }
  fs::remove_all(scratch);
  std::printf("%zu of %zu scripts cut apart from psql\n", differing, scripts.size());
}

}  // namespace
}  // namespace rz::sql
