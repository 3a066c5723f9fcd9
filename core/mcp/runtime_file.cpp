#include "core/mcp/runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/timestamps.h"
#include "core/runtime/version.h"

namespace rz {
namespace fs = std::filesystem;

std::optional<fs::path> runtime_file_path(const fs::path& data_dir) {
  const char* override_path = std::getenv("ROZUZOVER_RUNTIME_FILE");
  if (override_path && *override_path && std::getenv("ROZUZOVER_ALLOW_ENV")) {
    return fs::path(override_path);
  }
  const char* home = std::getenv("HOME");
  const bool has_home = home && *home;
  // Only the one usual data folder may announce itself at the shared
  // address: programs on folders of their own (another --data-dir, another
  // XDG_DATA_HOME) would otherwise overwrite each other's file there.
  const auto folder = [](const fs::path& p) { return (p / "").lexically_normal(); };
  if (has_home && folder(data_dir) == folder(fs::path(home) / ".local" / "share" / "rozuzover")) {
    return fs::path(home) / ".rivazeru" / "rozuzover" / "runtime.json";
  }
  if (data_dir.empty()) return std::nullopt;
  return data_dir / "runtime.json";
}

namespace {

// The file this process last wrote, for the removal at exit: the data
// folder may no longer be known then, and another program's file at any
// other path is none of ours.
std::mutex written_lock;
std::optional<fs::path> written_path;

void remember_written(const fs::path& path) {
  std::lock_guard l(written_lock);
  written_path = path;
}

std::string call_failed(const std::string& what) { return what + ": " + errno_text(errno); }

}  // namespace

std::expected<void, std::string> write_runtime_file(const fs::path& path, std::uint16_t port) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected("no folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  const auto pid = static_cast<long long>(::getpid());
  fs::path tmp = folder / (".runtime." + std::to_string(pid) + ".tmp");

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Json doc = Json::object();
  doc["port"] = port;
  doc["pid"] = pid;
  doc["version"] = std::string(kAppVersion);
  doc["mcpUrl"] = base + "/mcp";
  doc["personalUrl"] = base + "/mcp/personal";
  doc["teamUrlTemplate"] = base + "/mcp/t/{teamId}";
  doc["startedAt"] = now_timestamp();
  const std::string text = doc.dump(2);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(call_failed(tmp.string()));
  // An older temporary file keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    auto e = call_failed(tmp.string());
    ::close(fd);
    return std::unexpected(e);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = call_failed(tmp.string());
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = call_failed(tmp.string());
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(call_failed(tmp.string()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(call_failed(path.string()));
  remember_written(path);
  return {};
}

std::expected<void, std::string> remove_runtime_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto doc = parse_json(buffer.str());
  if (!doc || !doc->is_object()) return {};
  auto pid = doc->find("pid");
  if (pid == doc->end() || !pid->is_number_integer()) return {};
  if (pid->is_number_unsigned()
          ? pid->get<std::uint64_t>() != static_cast<std::uint64_t>(::getpid())
          : pid->get<std::int64_t>() != static_cast<std::int64_t>(::getpid())) {
    return {};
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return {};
}

void remove_runtime_file_at_exit() {
  // On the way out nobody is left to tell.
  std::optional<fs::path> path;
  {
    std::lock_guard l(written_lock);
    path = written_path;
  }
  if (path) (void)remove_runtime_file(*path);
}

}  // namespace rz
