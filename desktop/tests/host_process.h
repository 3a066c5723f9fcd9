// The windowless host as a child process, for tests that drive the real
// program: JSON lines in on standard input, answers and events out on
// standard output, and the store file read directly after a kill.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace rz::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;

inline fs::path host_binary() {
  const char* dir = std::getenv("RZ_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "rozuzover";
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program with pipes on its standard input and output and
// its standard error in a file (the program itself unless `program_path`
// names another). The environment is the test's own, without
// ROZUZOVER_LOG, with ROZUZOVER_VAULT=file, plus `env` (NAME=value, later
// entries win).
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::optional<fs::path> cwd = std::nullopt,
                       std::optional<fs::path> program_path = std::nullopt)
      : err_path_(logs_.path() / "stderr.txt") {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("ROZUZOVER_LOG=") || kv.starts_with("ROZUZOVER_VAULT=") ||
          kv.starts_with("HOME="))
        continue;
      envs.emplace_back(kv);
    }
    envs.emplace_back("ROZUZOVER_VAULT=file");
    // The program writes into the home folder (the MCP server's runtime
    // file); a run of its own keeps the tester's home untouched.
    envs.emplace_back("HOME=" + logs_.path().string());
    for (auto& e : env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(envs, [&name](const std::string& have) { return have.starts_with(name); });
      envs.push_back(std::move(e));
    }

    std::string program = (program_path ? *program_path : host_binary()).string();
    std::vector<std::string> argv_text{program};
    for (auto& a : args) argv_text.push_back(std::move(a));
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }

  ~HostProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "writing to the host: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }

  void send(const Json& call) { send_raw(to_text(call) + "\n"); }
  void send(const Json& id, const std::string& method, std::optional<Json> params = {}) {
    Json call = Json::object();
    call["id"] = id;
    call["method"] = method;
    if (params) call["params"] = *params;
    send(call);
  }

  void close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // The next line that is not an event (the MCP server announces its
  // status at start-up, before any call).
  std::optional<Json> next_answer(std::chrono::milliseconds timeout = kWait) {
    for (;;) {
      auto line = next_line(timeout);
      if (!line || !line->contains("event")) return line;
    }
  }

  // The next output line; none at the end of the output or after `timeout`.
  // Every line must be a JSON object.
  std::optional<Json> next_line(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto parsed = parse_json(line);
        if (!parsed || !parsed->is_object()) {
          ADD_FAILURE() << "not a JSON object on standard output: " << line;
          continue;
        }
        return parsed;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer to the call with this id; events met on the way are kept in
  // `events`, other answers for later.
  Json answer(const Json& id, std::chrono::milliseconds timeout = kWait) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json a = std::move(*it);
        stash_.erase(it);
        return a;
      }
    }
    while (auto line = next_line(timeout)) {
      if (line->contains("event")) {
        events.push_back(std::move(*line));
      } else if ((*line)["id"] == id) {
        return std::move(*line);
      } else {
        stash_.push_back(std::move(*line));
      }
    }
    ADD_FAILURE() << "no answer for id " << to_text(id) << "; standard error:\n" << error_text();
    return Json::object();
  }

  // Sends one call and waits for its answer.
  Json call(const std::string& method, std::optional<Json> params = {}) {
    Json id = next_id_++;
    send(id, method, std::move(params));
    return answer(id);
  }

  // Reads the output to its end; the answers and events in it.
  std::vector<Json> drain(std::chrono::milliseconds timeout = kWait) {
    std::vector<Json> lines = std::move(stash_);
    stash_.clear();
    while (auto line = next_line(timeout)) lines.push_back(std::move(*line));
    EXPECT_TRUE(eof_) << "the output did not end";
    return lines;
  }

  // Everything the process writes until it closes its output, as text.
  std::string raw_output(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        break;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buf_, {});
  }

  // The exit status, or -1 when the process has not ended after `timeout`
  // or ended by a signal. A signal is a failure of the test on its own, with
  // the program's standard error, so a crash at exit shows its log.
  int wait_exit(std::chrono::milliseconds timeout = kWait) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        ADD_FAILURE() << "the program ended by signal " << WTERMSIG(status) << " ("
                      << ::strsignal(WTERMSIG(status)) << "); standard error:\n"
                      << error_text();
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Sends `signal` to the program.
  void signal(int signal) {
    if (pid_ > 0 && !exited_) ::kill(pid_, signal);
  }

  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }

  std::string error_text() const { return read_file(err_path_); }

  std::vector<Json> events;

 private:
  TempDir logs_;
  fs::path err_path_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  std::string buf_;
  std::vector<Json> stash_;
  int next_id_ = 1;
};

inline std::vector<std::string> headless_args(const fs::path& data_dir) {
  return {"--headless", "--data-dir", data_dir.string()};
}

// PATH with an xdg-open in `dir` that fetches the address and follows its
// redirects, as the browser's step of the sign-in does.
inline std::string browser_on_path(const TempDir& dir) {
  auto script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                           "exec python3 -c 'import sys, urllib.request; "
                           "urllib.request.urlopen(sys.argv[1], timeout=20).read()' \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  return "PATH=" + dir.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The result of an answer; a failure of the test when the answer is an error.
inline Json result_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("result")) << to_text(answer);
  return answer.value("result", Json());
}

struct SqliteFile {
  sqlite3* db = nullptr;
  explicit SqliteFile(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << p;
    }
  }
  ~SqliteFile() { sqlite3_close(db); }
  std::vector<std::string> texts(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
};

}  // namespace rz::testing
