// The tool-kit installation. It runs as one task at a time (the installing
// flag decides); its steps run on the blocking pool, each probe under what
// is left of the run's time limit. However it ends (done, failed, thrown,
// out of time, or its task dropped at shutdown) the flag is cleared, and
// unless the task was dropped the person gets a last log line and the
// final `tools` event with a fresh status record.
//
// This system's kit is the system's own packages: a missing tool ends the
// run with the package to install. The download path is kept whole for a
// release service (none is set on this system), and bytes it fetched count
// only when their SHA-256 digest equals the pinned constant.
#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/site_get.h"
#include "core/agent/runtime.h"
#include "core/agent/tool_paths.h"
#include "core/agent/toolkit.h"
#include "core/runtime/core.h"
#include "seal/primitives.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;

// No release download service on this system: the kit comes from the
// system's packages.
const std::optional<std::string> kReleaseService = std::nullopt;

struct Outcome {
  bool ok = false;
  std::string message;
};

Outcome failed(std::string message) { return Outcome{false, std::move(message)}; }

// The Debian package of each module; duckdb has none in Debian 12.
std::optional<std::string> debian_package(std::string_view module) {
  if (module == "duckdb") return std::nullopt;
  return "python3-" + std::string(module);
}

std::string install_hint(std::string_view packages) {
  return tr("用系统的包管理器安装：apt-get install ",
            "Install with the system's package manager: apt-get install ") +
         std::string(packages);
}

class Installer {
 public:
  Installer(CorePtr core, InstallLimits limits)
      : core_(std::move(core)), limits_(limits), deadline_(Clock::now() + limits.total) {}

  Outcome run() {
    fs::path dl = tools_dir(core_->data_dir) / "dl";
    std::error_code ec;
    fs::create_directories(dl, ec);
    if (ec) return failed(ec.message());

    if (probe_jq(*core_)["ok"] == true) {
      line(tr("jq 已安装，跳过", "jq is installed — skipped"));
    } else if (auto out = fetch_jq(); !out.ok) {
      return out;
    }

    auto limit = probe_limit();
    if (!limit) return out_of_time();
    Json python = probe_python(*core_, *limit);
    if (python["ok"] == true) {
      line(tr("Python 和所需的包已安装，跳过", "Python and the packages are installed — skipped"));
      return Outcome{true, {}};
    }
    // A probe that ran out of time reports no interpreter, like a missing one.
    if (Clock::now() >= deadline_) return out_of_time();
    return python_missing(python);
  }

 private:
  void line(std::string text) { push_tool_line(*core_, std::move(text)); }

  // What is left of the run for one probe; none when nothing is.
  std::optional<std::chrono::milliseconds> probe_limit() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return std::min(left, limits_.probe);
  }

  Outcome out_of_time() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits_.total).count();
    return failed(tr("安装超时（", "the installation ran out of time (") + std::to_string(secs) +
                  tr(" 秒）", " s)"));
  }

  Outcome fetch_jq() {
    if (!kReleaseService) {
      line(install_hint("jq"));
      return failed(tr("没有 jq，这个系统上的工具包不下载任何东西",
                       "jq is missing, and this system's tool kit downloads nothing"));
    }
    line("jq " + std::string(kJqRelease) + " ↓");
    std::string path = "/jqlang/jq/releases/download/jq-" + std::string(kJqRelease) + "/" +
                       std::string(kJqReleaseFile);
    auto bytes = download_verified(kReleaseService, path, kJqReleaseDigest);
    if (!bytes) return failed(bytes.error());
    if (auto why = place_executable(private_jq_path(core_->data_dir), *bytes)) return failed(*why);
    line("jq ✓");
    return Outcome{true, {}};
  }

  Outcome python_missing(const Json& python) {
    Json missing = python.value("missing", Json());
    if (!missing.is_array()) missing = tool_kit_packages();
    const bool interpreter = python.value("path", Json()).is_string();
    std::string packages = interpreter ? "" : "python3";
    bool no_duckdb = false;
    for (const auto& m : missing) {
      if (!m.is_string()) continue;
      if (auto pkg = debian_package(m.get<std::string>())) {
        if (!packages.empty()) packages += " ";
        packages += *pkg;
      } else {
        no_duckdb = true;
      }
    }
    if (!packages.empty()) line(install_hint(packages));
    // Debian's packages serve Debian's interpreter; another one found first
    // on the search path (a version manager's shim) would not see them.
    if (interpreter && python.value("base", Json()) != "/usr") {
      line(tr("这些包属于 /usr/bin/python3；搜索路径上先找到的是 ",
              "Those packages serve /usr/bin/python3; the search path finds ") +
           python.at("path").get<std::string>() + tr("", " first"));
    }
    if (no_duckdb) {
      line(tr("Debian 12 没有 duckdb 的软件包", "Debian 12 has no package for duckdb"));
    }
    return failed("still missing: " + to_text(missing));
  }

  CorePtr core_;
  InstallLimits limits_;
  Clock::time_point deadline_;
};

// Clears the installing flag when the installation's frame goes, whatever
// ended it; `clear` does it early at the ordered place of the last step.
struct InstallingGuard {
  std::shared_ptr<AgentRuntime> rt;
  ~InstallingGuard() { clear(); }
  void clear() {
    if (rt) rt->installing.store(false);
    rt.reset();
  }
};

}  // namespace

std::expected<std::string, std::string> download_verified(std::optional<std::string> service,
                                                          std::string_view path,
                                                          std::string_view expected) {
  if (!service) {
    return std::unexpected(
        tr("这个系统上的工具包不下载任何东西", "this system's tool kit downloads nothing"));
  }
  std::string address = *service + std::string(path);
  auto answer = site_get(address, kDownloadLimit);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400 && answer->status <= 599) {
    return std::unexpected(http_status_text(answer->status));
  }
  auto digest = seal::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size()));
  if (hex_lower(std::span<const std::uint8_t>(digest)) != expected) {
    return std::unexpected("checksum mismatch for " + address);
  }
  return std::move(answer->body);
}

Task<void> install_agent_tools(CorePtr core, Ctx ctx, InstallLimits limits) {
  InstallingGuard guard{std::shared_ptr<AgentRuntime>(core, &agent_runtime(*core))};
  auto steps = [core, limits]() -> Outcome {
    try {
      Installer installer(core, limits);
      return installer.run();
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("unknown error");
    }
  };
  Outcome outcome = co_await run_blocking(core->blocking, std::move(steps));
  // The last step, in its order: the outcome line, the bin, the flag, and
  // the record the final event carries (read after the flag is cleared).
  auto finish = [core, ctx, outcome, limits, &guard]() -> Json {
    Json status;
    try {
      push_tool_line(
          *core, outcome.ok ? tr("完成", "Done") : tr("失败：", "Failed:") + " " + outcome.message);
      refresh_tools_bin(core, ctx, limits.probe);
    } catch (...) {
    }
    guard.clear();
    status = tool_kit_status(core, ctx, limits.probe);
    return status;
  };
  Json status = co_await run_blocking(core->blocking, std::move(finish));
  core->bus->emit("tools", Json{{"done", true}, {"ok", outcome.ok}, {"status", std::move(status)}});
}

}  // namespace rz
