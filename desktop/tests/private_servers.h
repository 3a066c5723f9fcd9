// Database servers of a test's own, started from the installed binaries into
// a temporary folder on loopback ports, for tests that stop a server's
// processes (SIGSTOP) or end them: the shared peers other tests use are
// never touched. Each server is reached from outside the program with its
// own command-line client, to see what really runs on it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/host_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

// What a private server needs of the machine: its binaries and, when the
// tests run as root, the system user the server runs as.
class PrivateServer {
 public:
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  virtual ~PrivateServer() { kill_all(); }

  // SIGSTOP to every process of the server: it hangs, holding its sockets
  // open. `resume` lets it go on.
  void pause() { signal_all(SIGSTOP); }
  void resume() { signal_all(SIGCONT); }

  // The standard output of a client command run to its end (at most 20 s).
  static std::string capture(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "20"});
    std::string line;
    for (const auto& a : args) {
      line += '\'';
      for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += "' ";
    }
    line += "2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::uint16_t port = 0;

 protected:
  PrivateServer() = default;

  // Runs the server's processes as `user` when the tests run as root.
  bool run_as(const char* user) {
    if (::geteuid() != 0) return true;
    const passwd* pw = ::getpwnam(user);
    if (!pw) return false;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    fs::permissions(dir_.path(), fs::perms::all);
    return true;
  }

  // Starts a process of the server in a process group of its own, its
  // output in the folder's log.
  pid_t spawn(std::vector<std::string> args) const {
    const std::string log = (dir_.path() / "log.txt").string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    if (uid_) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
    }
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  int spawn_and_wait(std::vector<std::string> args) const {
    const pid_t pid = spawn(std::move(args));
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until `ready` holds, at most 60 s.
  template <typename Ready>
  static bool wait_until(Ready ready) {
    return rz::testing::eventually(ready, std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  fs::path folder() const { return dir_.path(); }

  // Whether the server's main process still runs. A server that could not
  // take its port ends at once, and another server may answer on that port.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Tries `once` up to three times, each on a fresh port and folder, so that
  // a port another test's server took between the pick and the bind costs a
  // retry rather than the test. What went wrong is kept in `failure`.
  template <typename Once>
  bool attempts(Once once) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (once()) return true;
      failure = log_tail();
      kill_all();
      dir_.renew();
    }
    return false;
  }

 public:
  // The end of the server's log, for the failure message.
  std::string log_tail() const {
    std::string log = read_file(dir_.path() / "log.txt");
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    return "port " + std::to_string(port) + ": " + (log.empty() ? "(the log is empty)" : log);
  }

  // Why the last start failed: the end of the server's log.
  std::string failure;

 protected:
  pid_t pid_ = -1;

  // The main process and, for a server that forks one per connection, its
  // children. The main process is stopped first, so that no child is forked
  // between the listing and the signal.
  void signal_all(int sig) const {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    for (pid_t child : children()) ::kill(child, sig);
    ::kill(pid_, sig);
  }

  void kill_all() {
    if (pid_ <= 0) return;
    signal_all(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: the state, then the parent's id.
      int parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == pid_)
        out.push_back(std::stoi(name));
    }
    return out;
  }

 private:
  TempDir dir_{"rz-private-db"};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// PostgreSQL 15 trusting every loopback login of "rz".
class PrivatePostgres : public PrivateServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  static bool installed() { return fs::exists(fs::path(kBin) / "postgres"); }

  bool start() {
    return attempts([&] {
      if (!run_as("postgres")) return false;
      port = free_server_port();
      const std::string data = (folder() / "data").string();
      if (spawn_and_wait({std::string(kBin) + "/initdb", "-D", data, "-U", "rz", "--auth=trust",
                          "-E", "UTF8", "--locale=C.UTF-8"}) != 0)
        return false;
      pid_ = spawn({std::string(kBin) + "/postgres", "-D", data, "-p", std::to_string(port), "-k",
                    folder().string(), "-c", "listen_addresses=127.0.0.1"});
      // Ours, not another test's server on the same port.
      return wait_until([&] { return !alive() || sql("SHOW data_directory") == data; }) && alive();
    });
  }

  // One statement through psql; its rows, unaligned.
  std::string sql(const std::string& statement) const {
    return capture({std::string(kBin) + "/psql", "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p",
                    std::to_string(port), "-U", "rz", "-d", "postgres", "-c", statement});
  }
  // How many backends run a statement that starts with `text`.
  int running(const std::string& text) const {
    const std::string n =
        sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + text +
            "%'");
    return n.empty() ? -1 : std::stoi(n);
  }
};

// MariaDB without grant tables: any login is let in with every right.
class PrivateMariaDb : public PrivateServer {
 public:
  static bool installed() { return fs::exists("/usr/sbin/mariadbd"); }

  bool start() {
    return attempts([&] {
      if (!run_as("mysql")) return false;
      port = free_server_port();
      // The server's user makes its folder in the test's open one.
      const std::string data = (folder() / "data").string();
      // Temporary tables in the test's own folder: bootstraps of servers
      // that start side by side share nothing in /tmp.
      const std::string tmp = "--tmpdir=" + folder().string();
      std::vector<std::string> install{
          "mariadb-install-db", "--no-defaults",
          "--datadir=" + data,  "--auth-root-authentication-method=socket",
          "--skip-test-db",     tmp};
      if (spawn_and_wait(install) != 0) return false;
      pid_ =
          spawn({"mariadbd", "--no-defaults", "--datadir=" + data, tmp,
                 "--socket=" + (folder() / "my.sock").string(), "--port=" + std::to_string(port),
                 "--bind-address=127.0.0.1", "--skip-grant-tables", "--skip-name-resolve",
                 "--innodb-buffer-pool-size=32M", "--pid-file=" + (folder() / "my.pid").string()});
      // Ours, not another test's server on the same port (the server names
      // its folder with a closing slash).
      return wait_until([&] { return !alive() || sql("SELECT @@datadir") == data + "/"; }) &&
             alive() && !sql("CREATE DATABASE IF NOT EXISTS rz; SELECT 1").empty();
    });
  }

  std::string sql(const std::string& statement) const {
    return capture({"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u",
                    "rz", "-N", "-B", "-e", statement});
  }
  int running(const std::string& text) const {
    const std::string n =
        sql("SELECT count(*) FROM information_schema.processlist WHERE command = 'Query' AND info "
            "LIKE '" +
            text + "%'");
    return n.empty() ? -1 : std::stoi(n);
  }
};

// Redis without a password.
class PrivateRedis : public PrivateServer {
 public:
  static bool installed() { return fs::exists("/usr/bin/redis-server"); }

  bool start() {
    return attempts([&] {
      port = free_server_port();
      pid_ = spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                    "", "--appendonly", "no", "--dir", folder().string()});
      // Ours, not another test's server on the same port.
      const std::string dir = "dir\n" + fs::canonical(folder()).string();
      return wait_until([&] {
               return !alive() || capture({"redis-cli", "-h", "127.0.0.1", "-p",
                                           std::to_string(port), "CONFIG", "GET", "dir"}) == dir;
             }) &&
             alive();
    });
  }

  std::string ping() const { return cli({"PING"}); }
  // One command through redis-cli; its reply.
  std::string cli(std::vector<std::string> command) const {
    command.insert(command.begin(), {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)});
    return capture(std::move(command));
  }
};

// The Elasticsearch-shaped peer of tests/peers/elastic, as a process of the
// test's own.
class PrivateElastic : public PrivateServer {
 public:
  static fs::path program() { return fs::path(RZ_SOURCE_DIR) / "tests/peers/elastic/peer.py"; }
  static bool installed() { return fs::exists(program()) && fs::exists("/usr/bin/curl"); }

  bool start() {
    return attempts([&] {
      port = free_server_port();
      pid_ = spawn({"python3", program().string(), "--port", std::to_string(port)});
      return wait_until([&] {
               return !alive() ||
                      capture({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"})
                              .find("rz-peer") != std::string::npos;
             }) &&
             alive();
    });
  }
  // A request through curl; its body.
  std::string request(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    std::vector<std::string> args{"curl", "-s", "-X", method,
                                  "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.empty())
      args.insert(args.end(), {"-H", "content-type: application/json", "-d", body});
    return capture(std::move(args));
  }
};

}  // namespace rz::testing
