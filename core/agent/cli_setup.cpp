// The set-up of the `tlm` command-line tool: `cli.install` links it into
// ~/.local/bin (the per-user folder of programs on the search path),
// `cli.uninstall` takes such a link away again, and `cli.setup` gives it a
// token and the current workspace's address in its profile file. Each
// answers the tool-kit state, so the front end shows the outcome at once.
#include "core/agent/cli_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/agent/agent.h"
#include "core/agent/runtime.h"
#include "core/agent/tool_paths.h"
#include "core/agent/toolkit.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool resolves_to(const fs::path& p, const fs::path& canonical_target) {
  std::error_code ec;
  fs::path have = fs::canonical(p, ec);
  return !ec && have == canonical_target;
}

Task<Result<Json>> tool_kit_state(CorePtr core, Ctx ctx) {
  // The probes start programs and wait for them: off the reactor.
  auto probe = [core, ctx] { return Result<Json>(tool_kit_status(core, ctx)); };
  co_return co_await run_blocking(core->blocking, std::move(probe));
}

}  // namespace

Result<void> install_tlm_link(const fs::path& tool, const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::canonical(tool, ec);
  if (ec) return fail(io_error_to_rpc(ec.message()));
  fs::create_directories(link.parent_path(), ec);
  if (ec) return fail(io_error_to_rpc(ec.message()));

  const bool link_there = is_link(link);
  if (link_there && resolves_to(link, target)) return {};
  if (!link_there && fs::exists(fs::symlink_status(link, ec))) {
    // Somebody's own program or folder of that name: not ours to replace.
    const std::string where = utf8_lossy(link.native());
    return fail(
        RpcError::make(ErrorCode::bad_request,
                       tr(where + " 已存在，而且不是链接：请先把它移走，再安装",
                          where + " already exists and isn't a link: move it away, then install "
                                  "again")));
  }
  // A link of an earlier installation (elsewhere, or gone) is replaced in
  // one step: a new link beside it, renamed over it.
  const fs::path temp = temporary_sibling(link);
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return fail(io_error_to_rpc(std::strerror(errno)));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(io_error_to_rpc(std::strerror(e)));
  }
  return {};
}

void remove_tlm_links(std::string_view search_path, const fs::path& tool,
                      const std::optional<fs::path>& link) {
  std::error_code ec;
  const fs::path target = fs::canonical(tool, ec);
  if (ec) return;
  std::vector<fs::path> candidates;
  // The first search-path entry that reaches the tool, as the status shows
  // it, and the link that cli.install makes (its folder may not be on this
  // process's search path).
  for (const auto& entry : search_path_entries(search_path)) {
    fs::path joined = fs::path(entry) / kTlmFileName;
    if (resolves_to(joined, target)) {
      candidates.push_back(std::move(joined));
      break;
    }
  }
  if (link) candidates.push_back(*link);
  for (const auto& c : candidates) {
    // Only a link: the shipped program itself, or a copy, stays.
    if (is_link(c) && resolves_to(c, target)) (void)::unlink(c.c_str());
  }
}

Task<Result<Json>> cli_install(CorePtr core, Ctx ctx) {
  auto tool = cli_tool_path();
  if (!tool) {
    co_return fail(RpcError::msg(ErrorCode::bad_request,
                                 tr("这个安装包里没有 tlm", "This build doesn't include tlm")));
  }
  auto link = cli_link_path();
  if (!link) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request, tr("没能写入 PATH", "Couldn't update PATH")));
  }
  if (auto made = install_tlm_link(*tool, *link); !made) co_return fail(made.error());
  co_return co_await tool_kit_state(core, ctx);
}

Task<Result<Json>> cli_uninstall(CorePtr core, Ctx ctx) {
  if (auto tool = cli_tool_path()) remove_tlm_links(search_path(*core), *tool, cli_link_path());
  co_return co_await tool_kit_state(core, ctx);
}

Task<Result<Json>> cli_setup(CorePtr core, Ctx ctx) {
  std::shared_ptr<AsyncMutex> one_at_a_time = agent_runtime(*core).cli_setup;
  auto turn_of_setup = co_await one_at_a_time->lock();
  if (!core->prefs.copy().mcp_enabled) {
    // Through the one path of preference changes: memory takes the switch
    // only once the store has it.
    auto turn = co_await core->prefs.turn();
    auto change = core->prefs.change(turn, [](Prefs& p) { p.mcp_enabled = true; });
    if (!change) co_return fail(change.error());
    turn.release();
    co_await reconfigure_mcp_server(core, ctx);
  }

  // The file is checked before the token is made: making one revokes the
  // workspace's earlier command-line token, which the profile still holds.
  auto path = cli_profile_path();
  if (!path) co_return fail(RpcError::msg(ErrorCode::bad_request, "no config directory"));
  auto file = read_profile_for_update(*path);
  if (!file) co_return fail(file.error());

  TokenRequest request;
  request.name = "tlm CLI";
  request.cli = true;
  auto made = make_mcp_token(core, ctx, std::move(request));
  if (!made) co_return fail(made.error());
  Json token = made->is_object() && made->contains("token") ? (*made)["token"] : Json(nullptr);

  std::string ws_id, display_name, url;
  bool personal;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    display_name = workspace_display_name(*ws);
    personal = !ws->team;
    url = mcp_address(*core, *ws);
  }

  Json& profile = *file;
  if (!profile.contains("profiles") || !profile["profiles"].is_object()) {
    profile["profiles"] = Json::object();
  }
  const std::string space =
      profile_space_name(profile["profiles"], ws_id, profile_base_name(display_name, personal));
  profile["profiles"][space] =
      Json{{"name", display_name}, {"workspaceId", ws_id}, {"url", url}, {"token", token}};
  profile["space"] = space;
  profile["url"] = url;
  profile["token"] = token;
  if (auto written = write_profile_file(*path, profile); !written) co_return fail(written.error());
  turn_of_setup.release();
  co_return co_await tool_kit_state(core, ctx);
}

}  // namespace rz
