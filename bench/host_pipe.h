// The windowless host of this build on pipes, for the benchmarks that
// drive the program itself (started as bench/child.h starts every child).
// Needs RZ_BINARY_DIR (the build folder) defined.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/child.h"
#include "tests/support/peers_env.h"

namespace rz::bench {

// The windowless host on pipes. Calls may be sent ahead and their answers
// collected later, in any order.
class HostPipe {
 public:
  // `program`: another build of the program; none: this build's.
  explicit HostPipe(const std::filesystem::path& data, std::string program = {}) {
    if (program.empty()) program = (std::filesystem::path(RZ_BINARY_DIR) / "rozuzover").string();
    StartedProcess child =
        start_piped({program, "--headless", "--data-dir", data.string()}, ChildStream::null);
    pid_ = child.pid;
    in_ = child.in.release();
    out_ = child.out.release();
  }
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one call and answers its id.
  int send(const std::string& method, const Json& params) {
    int id = next_++;
    std::string line = to_text(Json{{"id", id}, {"method", method}, {"params", params}}) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return id;
  }
  // The answer line of call `id`; answers of other calls that come first
  // are kept for their own wait.
  Json wait(int id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        Json a = std::move(it->second);
        answers_.erase(it);
        return a;
      }
      keep(next_line());
    }
  }
  // The answer line of call `id` as it came, unparsed (an answer begins
  // with its id); other lines on the way are kept or dropped as wait does.
  std::string wait_line(int id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string line = next_line();
      if (line.starts_with(head)) return line;
      keep(line);
    }
  }
  Json call(const std::string& method, const Json& params) { return wait(send(method, params)); }
  Json ok(const std::string& method, const Json& params) {
    Json a = call(method, params);
    if (!a.contains("result")) {
      std::fprintf(stderr, "%s: %s\n", method.c_str(), to_text(a).substr(0, 2000).c_str());
      std::exit(1);
    }
    return a["result"];
  }
  // Ends the host; its peak resident size in MB.
  double finish() {
    ::close(in_);
    const double peak = wait_exit(pid_).peak_mb;
    ::close(out_);
    return peak;
  }

 private:
  // The next line the host writes, read from the pipe as needed.
  std::string next_line() {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line;
        if (nl + 1 == buf_.size()) {
          // The usual case, the line alone in the buffer: handed over whole.
          buf_.pop_back();
          line.swap(buf_);
        } else {
          line = buf_.substr(0, nl);
          buf_.erase(0, nl + 1);
        }
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Keeps an answer line for its own wait; other lines are dropped.
  void keep(std::string_view line) {
    auto j = parse_json(line);
    if (j && j->contains("id") && (*j)["id"].is_number_integer()) {
      const int got = (*j)["id"].get<int>();
      answers_[got] = std::move(*j);
    }
  }

  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  int next_ = 1;
  std::string buf_;
  std::size_t scanned_ = 0;
  std::map<int, Json> answers_;
};

// A line "Name:   N kB" of /proc/PID/status, in MB; -1 when there is none.
inline double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  }
  return -1;
}
inline double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }
inline double peak_mb(pid_t pid) { return status_mb(pid, "VmHWM"); }
// Starts the high-water mark again from the present size.
inline void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The test servers, with the PostgreSQL one among them; none, after a note,
// when scripts/peers did not start them. psql and the hosts started later
// find their password and the vault's form in the environment.
inline std::optional<testing::Peers> pg_peers() {
  auto loaded = testing::load_peers();
  if (!loaded || !loaded->contains("RZ_PG_PORT")) {
    std::fprintf(stderr, "no test servers: scripts/peers start, then RZ_PEERS_DIR\n");
    return std::nullopt;
  }
  ::setenv("PGPASSWORD", loaded->at("RZ_PG_PASSWORD").c_str(), 1);
  ::setenv("ROZUZOVER_VAULT", "file", 1);
  return loaded;
}

// An environment and a read-only connection to the PostgreSQL test server
// in the host's workspace; the connection's id.
inline std::string save_pg_connection(HostPipe& host, const testing::Peers& peers) {
  std::string env = host.ok("env.save", Json{{"env", {{"name", "bench"}}}})["id"];
  return host.ok("conn.save",
                 Json{{"conn",
                       {{"envId", env},
                        {"name", "pg"},
                        {"kind", "postgres"},
                        {"host", peers.at("RZ_PG_HOST")},
                        {"port", std::stoi(peers.at("RZ_PG_PORT"))},
                        {"database", peers.at("RZ_PG_DATABASE")},
                        {"readUser", peers.at("RZ_PG_USER")}}},
                      {"secrets", {{"readPassword", peers.at("RZ_PG_PASSWORD")}}}})["id"];
}

}  // namespace rz::bench
