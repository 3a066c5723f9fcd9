// The windowless host of this build on pipes, for the benchmarks that
// drive the program itself (started as bench/child.h starts every child).
// Needs RZ_BINARY_DIR (the build folder) defined.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // with its id), valid until the next call that reads from the host;
  // other lines on the way are kept or dropped as wait does.
  std::string_view wait_line(int id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      const std::string_view line = next_line();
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
  // The next line the host writes, without its newline, read from the
  // pipe as needed: a view into the buffer, valid until the next call.
  // The buffer is kept from line to line, so a large answer lands in
  // memory already in use rather than in a string grown again from
  // nothing; each read asks for as much as the pipe can hold.
  std::string_view next_line() {
    begin_ = taken_;
    for (;;) {
      const void* nl =
          scanned_ < end_ ? std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_) : nullptr;
      if (nl != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
        taken_ = scanned_ = at + 1;
        return {buf_.get() + begin_, at - begin_};
      }
      scanned_ = end_;
      if (begin_ == end_) {
        // Nothing of a line is pending: the next read starts at the front.
        begin_ = taken_ = scanned_ = end_ = 0;
      }
      if (size_ - end_ < read_size()) make_room();
      ssize_t n;
      do {
        n = ::read(out_, buf_.get() + end_, size_ - end_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) std::abort();
      end_ += static_cast<std::size_t>(n);
    }
  }
  // The most one read asks for: what the pipe holds, at least 1 MiB.
  std::size_t read_size() {
    if (read_size_ == 0) {
      const int pipe = ::fcntl(out_, F_GETPIPE_SZ);
      read_size_ = std::max<std::size_t>(kMinRead, pipe > 0 ? static_cast<std::size_t>(pipe) : 0);
    }
    return read_size_;
  }
  // Room for a whole read after the pending part of a line: that part
  // moved to the front, the buffer grown when it is still short.
  void make_room() {
    const std::size_t pending = end_ - begin_;
    if (begin_ > 0 && size_ - pending >= read_size()) {
      std::memmove(buf_.get(), buf_.get() + begin_, pending);
    } else {
      const std::size_t size = std::max(2 * size_, pending + read_size());
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (pending > 0) std::memcpy(grown.get(), buf_.get() + begin_, pending);
      buf_ = std::move(grown);
      size_ = size;
    }
    scanned_ -= begin_;
    taken_ = begin_ = 0;
    end_ = pending;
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
  static constexpr std::size_t kMinRead = std::size_t{1} << 20;
  std::size_t read_size_ = 0;
  // The lines read: [begin_, end_) is the line being read (or handed out),
  // taken_ where the next one begins, scanned_ how far a newline was looked
  // for.
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0, begin_ = 0, taken_ = 0, scanned_ = 0, end_ = 0;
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
