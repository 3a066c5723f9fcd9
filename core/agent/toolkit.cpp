// The tool kit's probes, status record, tools bin and log, and the two
// methods. Nothing is cached: every record and every refresh looks at the
// folders and asks the interpreters afresh.
#include "core/agent/toolkit.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "base/text.h"
#include "core/agent/agent.h"
#include "core/agent/runtime.h"
#include "core/agent/tool_paths.h"
#include "core/agent/toolkit_process.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"

namespace rz {

namespace {

constexpr std::string_view kPackages[] = {"pandas",     "openpyxl",  "xlsxwriter",
                                          "matplotlib", "reportlab", "duckdb"};

// Finds each module without importing it, so a probe stays quick and a
// broken package cannot run code in it.
constexpr std::string_view kModuleCheck =
    "import importlib.util as u,json,sys;print(json.dumps({'missing':[m for m in sys.argv[1:] if "
    "u.find_spec(m) is None],'prefix':sys.prefix,'base':sys.base_prefix,'version':sys.version."
    "split()[0]}))";

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json no_python() {
  return Json{
      {"ok", false}, {"path", nullptr}, {"source", nullptr}, {"missing", tool_kit_packages()}};
}

// The record of one answer, or none when the candidate counts as absent.
std::optional<Json> ask_python(const PythonCandidate& c, std::chrono::milliseconds limit) {
  std::vector<std::string> args{"-c", std::string(kModuleCheck)};
  for (auto name : kPackages) args.emplace_back(name);
  ProgramRun run = run_program(c.path, args, limit);
  if (run.start_error || run.timed_out || run.exit_code != 0) return std::nullopt;
  std::string text = utf8_lossy(run.out);
  auto answer = parse_json(trim_space(text));
  if (!answer || !answer->is_object()) return std::nullopt;
  auto field = [&](const char* key) {
    return answer->contains(key) ? (*answer)[key] : Json(nullptr);
  };
  Json missing = field("missing");
  Json out = Json::object();
  out["ok"] = missing.is_array() && missing.empty();
  out["path"] = c.path.string();
  out["source"] = c.source;
  out["version"] = field("version");
  out["missing"] = missing;
  out["prefix"] = field("prefix");
  out["base"] = field("base");
  return out;
}

void copy_executable(const fs::path& from, const fs::path& dest) {
  std::error_code ec;
  const fs::path tmp = temporary_sibling(dest);
  if (!fs::copy_file(from, tmp, ec)) {
    fs::remove(tmp, ec);
    return;
  }
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, dest, ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace

// ---- log ----

void push_tool_line(Core& core, std::string line) {
  agent_runtime(core).add_tool_line(line, kToolLogLines);
  core.bus->emit("tools", Json{{"line", std::move(line)}});
}

std::vector<std::string> tool_log_tail(Core& core) {
  return agent_runtime(core).tool_lines(kToolLogShown);
}

// ---- probes ----

Json tool_kit_packages() {
  Json out = Json::array();
  for (auto name : kPackages) out.push_back(name);
  return out;
}

Json probe_python_candidates(const std::vector<PythonCandidate>& candidates,
                             std::chrono::milliseconds limit) {
  std::optional<Json> first;
  for (const auto& c : candidates) {
    auto answer = ask_python(c, limit);
    if (!answer) continue;
    if ((*answer)["ok"] == true) return *answer;
    if (!first) first = std::move(answer);
  }
  return first ? *first : no_python();
}

Json probe_jq(Core& core) {
  if (auto found = find_on_search_path(core, "jq")) {
    return Json{{"ok", true}, {"path", found->string()}, {"source", "system"}};
  }
  fs::path mine = private_jq_path(core.data_dir);
  if (is_regular(mine)) return Json{{"ok", true}, {"path", mine.string()}, {"source", "rozuzover"}};
  return Json{{"ok", false}, {"path", nullptr}, {"source", nullptr}};
}

Json probe_python(Core& core, std::chrono::milliseconds limit) {
  std::vector<PythonCandidate> candidates;
  fs::path venv = venv_python_path(core.data_dir);
  if (is_regular(venv)) candidates.push_back({venv, "rozuzover"});
  if (auto sys = find_on_search_path(core, "python3")) candidates.push_back({*sys, "system"});
  return probe_python_candidates(candidates, limit);
}

Json tool_kit_status(const CorePtr& core, const Ctx& ctx, std::chrono::milliseconds probe_limit) {
  Json out = Json::object();
  out["tlm"] = tlm_status_member(core, ctx);
  out["jq"] = probe_jq(*core);
  out["python"] = probe_python(*core, probe_limit);
  out["packages"] = tool_kit_packages();
  // The sandboxed shell mode of the agent has no sandbox on this system.
  out["shell"] = Json{{"supported", false}, {"enabled", core->prefs.copy().agent_shell}};
  out["bin"] = tools_bin_dir(core->data_dir).string();
  out["installing"] = agent_runtime(*core).installing.load();
  Json log = Json::array();
  for (auto& line : tool_log_tail(*core)) log.push_back(std::move(line));
  out["log"] = std::move(log);
  return out;
}

// ---- tools bin ----

std::optional<std::string> place_executable(const fs::path& dest, std::string_view bytes) {
  const fs::path tmp = temporary_sibling(dest);
  std::error_code ec;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f.flush()) {
      std::string why = std::error_code(errno, std::generic_category()).message();
      fs::remove(tmp, ec);
      return why;
    }
  }
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, dest, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return ec.message();
  }
  return std::nullopt;
}

std::string shim_script(const fs::path& target) {
  std::string quoted = "'";
  for (char c : target.string()) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "#!/bin/sh\nexec " + quoted + " \"$@\"\n";
}

void refresh_tools_bin(const CorePtr& core, const Ctx&, std::chrono::milliseconds probe_limit) {
  fs::path bin = tools_bin_dir(core->data_dir);
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return;
  Json jq = probe_jq(*core);
  std::optional<fs::path> jq_path;
  if (jq["path"].is_string()) jq_path = fs::path(jq["path"].get<std::string>());
  const std::pair<const char*, std::optional<fs::path>> copies[] = {{"tlm", cli_tool_path()},
                                                                    {"jq", jq_path}};
  // When the bin folder is itself on the search path, a probe can find the
  // bin's own copy or shim; that one is left as it is (deleting it would
  // lose the tool, and a shim that runs itself would never end).
  auto is_in_bin = [&](const fs::path& p, const char* name) {
    std::error_code e;
    return fs::equivalent(p, bin / name, e);
  };
  for (const auto& [name, source] : copies) {
    if (source && is_in_bin(*source, name)) continue;
    fs::remove(bin / name, ec);
    if (source && is_regular(*source)) copy_executable(*source, bin / name);
  }
  Json python = probe_python(*core, probe_limit);
  std::optional<fs::path> target;
  if (python["path"].is_string()) target = fs::path(python["path"].get<std::string>());
  if (target && (is_in_bin(*target, "python3") || is_in_bin(*target, "python"))) return;
  for (const char* name : {"python3", "python"}) {
    fs::remove(bin / name, ec);
    if (target) place_executable(bin / name, shim_script(*target));
  }
}

// ---- methods ----

JoinHandle<Result<Json>> tools_status(CorePtr core, Ctx ctx, Executor ex) {
  auto build = [core, ctx] { return tool_kit_status(core, ctx); };
  auto task = [](CorePtr core, decltype(build) build) -> Task<Result<Json>> {
    co_return co_await run_blocking(core->blocking, std::move(build));
  }(core, std::move(build));
  return spawn(std::move(ex), std::move(task));
}

Task<Result<Json>> tools_install_with(CorePtr core, Ctx ctx, InstallLimits limits) {
  auto& rt = agent_runtime(*core);
  const bool started = !rt.installing.exchange(true);
  if (started) rt.clear_tool_lines();
  // The record is read before the installation task starts, so that its
  // `installing` is the flag this call set even when the installation ends
  // at once; the probes run off the reactor.
  auto build = [core, ctx, limits] { return tool_kit_status(core, ctx, limits.probe); };
  Json status;
  std::exception_ptr failed;
  try {
    status = co_await run_blocking(core->blocking, std::move(build));
  } catch (...) {
    failed = std::current_exception();
  }
  if (started) {
    auto install = install_agent_tools(core, ctx, limits);
    spawn_detached(core->work, core->executor, std::move(install), "tool-kit installation");
  }
  if (failed) std::rethrow_exception(failed);
  co_return status;
}

Task<Result<Json>> tools_install(CorePtr core, Ctx ctx) {
  InstallLimits limits;
  co_return co_await tools_install_with(std::move(core), std::move(ctx), limits);
}

}  // namespace rz
