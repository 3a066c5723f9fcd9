// The agent's tool kit: jq, a Python 3 with six data packages and the `tlm`
// command-line tool. This unit finds them (the probes), reports them as one
// status record, keeps the tools bin folder (a copy of `tlm` and of jq and
// shims for Python, so that one folder on a PATH holds every tool), keeps
// the bounded log an installation writes, and runs the installation.
//
// On this system the kit is what the system's package manager installs
// (Debian's jq, python3 and python3-pandas and its siblings): the installer
// downloads nothing, reports what is still missing and how to get it, and
// nothing it could fetch would ever run without matching a pinned digest.
// Every probe runs a program under a time limit, off the reactor.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

namespace fs = std::filesystem;

// ---- log ----
inline constexpr std::size_t kToolLogLines = 400;  // kept in memory
inline constexpr std::size_t kToolLogShown = 40;   // in the status record

// Appends one line to the tool-kit log (dropping the oldest beyond 400) and
// emits the event `tools` {"line"}. Never fails.
void push_tool_line(Core& core, std::string line);
// The newest 40 lines, oldest first.
std::vector<std::string> tool_log_tail(Core& core);

// ---- probes ----
inline constexpr std::chrono::seconds kProbeLimit{20};

// The six package names, in their order, as a JSON array.
Json tool_kit_packages();

// One interpreter the Python probe may ask, and what it is called in the
// record's `source`.
struct PythonCandidate {
  fs::path path;
  std::string source;  // "rozuzover" or "system"
};
// Asks each candidate in turn (each under `limit`); the first complete one
// wins, else the first that answered, else the record of no interpreter.
// Blocking.
Json probe_python_candidates(const std::vector<PythonCandidate>& candidates,
                             std::chrono::milliseconds limit = kProbeLimit);

// {ok, path, source}: jq on the search path, else the private copy.
Json probe_jq(Core& core);
// The private venv's interpreter, then python3 on the search path. Blocking.
Json probe_python(Core& core, std::chrono::milliseconds limit = kProbeLimit);

// The whole status record {tlm, jq, python, packages, shell, bin,
// installing, log}. Blocking (it runs the probes): never call it on the
// reactor, use run_blocking(core->blocking, ...). Never fails.
Json tool_kit_status(const CorePtr& core, const Ctx& ctx,
                     std::chrono::milliseconds probe_limit = kProbeLimit);

// Rewrites the tools bin folder from fresh probes; every failure is
// ignored. Blocking.
void refresh_tools_bin(const CorePtr& core, const Ctx& ctx,
                       std::chrono::milliseconds probe_limit = kProbeLimit);

// Writes `bytes` as `dest` with mode 0755 through a temporary file beside
// it, so that a program running the old file never reads half a new one.
// The error text, or none.
std::optional<std::string> place_executable(const fs::path& dest, std::string_view bytes);

// The body of a POSIX sh shim that runs `target` with all its arguments.
std::string shim_script(const fs::path& target);

// ---- installation ----

// The pinned release of jq for this system and its SHA-256 digest.
inline constexpr std::string_view kJqRelease = "1.7.1";
inline constexpr std::string_view kJqReleaseFile = "jq-linux-amd64";
inline constexpr std::string_view kJqReleaseDigest =
    "5942c9b0934e510ee61eb3e30273f1b3fe2590df93933a93d7c58b81d19c8ff5";
inline constexpr std::chrono::seconds kDownloadLimit{300};

// The file's bytes when the service answers them and their SHA-256 digest
// equals `expected` (lower-case hexadecimal); else the error text,
// "checksum mismatch for {address}" for a digest that differs. Without a
// service (this system's installer) nothing is fetched and the answer is
// that refusal. Blocking.
std::expected<std::string, std::string> download_verified(std::optional<std::string> service,
                                                          std::string_view path,
                                                          std::string_view expected);

struct InstallLimits {
  std::chrono::milliseconds probe = kProbeLimit;
  // The whole run; what is left of it bounds every later probe.
  std::chrono::milliseconds total = std::chrono::minutes(30);
};

// The installation, as one task: logs each step, then always refreshes the
// tools bin, clears the installing flag and emits `tools` {"done", "ok",
// "status"}, also when a step failed, threw or ran out of time.
Task<void> install_agent_tools(CorePtr core, Ctx ctx, InstallLimits limits = {});

// `tools.install` with the installation's limits (the tests' seam).
Task<Result<Json>> tools_install_with(CorePtr core, Ctx ctx, InstallLimits limits);

}  // namespace rz
