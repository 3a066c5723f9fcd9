/*
 * Issues access tokens and looks them up for requests. The text of a new token goes back to the
 * caller, while the store gets its hash and a record; a lookup hashes the presented text and finds
 * the record by that. A cache may sit in front of the store, and its entries hold only while the
 * table's write count is the one they were kept under. A successful lookup also stamps the time of
 * use, which is itself a write, so the cache is moved along when that stamp was the only one.
 */
#include "core/mcp/tokens.h"

#include <array>
#include <chrono>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/access/grant_rows.h"
#include "core/access/token_expiry.h"
#include "core/mcp/addresses.h"
#include "core/mcp/host.h"
#include "core/mcp/lifecycle.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/runtime/timestamps.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

// Leaves out I, O, l, 0 and 1, which are easily misread when a token is copied by hand.
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// Far enough for any token anybody will keep; beyond it the time type of
// the text form would overflow.
constexpr std::int64_t kMaxExpiryDays = 100 * 365;

Json workspace_entry(const Workspace& ws, const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = workspace_display_name(ws);
  out["kind"] = ws.team ? "team" : "personal";
  return out;
}

}  // namespace

std::string random_id(std::string_view prefix) {
  std::array<std::uint8_t, 64> bytes{};
  seal::random_fill(bytes.data(), 32);
  seal::random_fill(bytes.data() + 32, 32);
  std::string out(prefix);
  for (std::size_t i = 0; i < 40; ++i) out += kTokenAlphabet[bytes[i] % kTokenAlphabet.size()];
  return out;
}

// Used both when a token is stored and when it is looked up. A change to the digest or its hex
// form would make the tokens already stored impossible to find.
std::string token_hash(std::string_view token) {
  auto digest = seal::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// An entry kept under another write count is a miss but stays in the map until keep replaces it or
// clears the map. The shared pointer keeps the record alive for the caller after the lock is
// released, even if the entry goes.
std::shared_ptr<const Json> McpTokenCache::find(std::string_view hash, std::uint64_t writes) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->kept.find(std::string(hash));
  if (it == state_->kept.end() || it->second.writes != writes) return nullptr;
  return it->second.record;
}

void McpTokenCache::keep(const std::string& hash, std::shared_ptr<const Json> record,
                         std::uint64_t writes) {
  std::lock_guard lock(state_->mutex);
  auto& kept = state_->kept;
  // When full, a new hash empties the whole map, which costs only fresh reads from the store.
  // Replacing a hash already kept does not grow the map and clears nothing.
  if (kept.size() >= kMost && !kept.contains(hash)) kept.clear();
  kept[hash] = Kept{std::move(record), writes};
}

void McpTokenCache::stamped(std::uint64_t before, std::uint64_t after) {
  stamped(*state_, before, after);
}

void McpTokenCache::stamped(State& state, std::uint64_t before, std::uint64_t after) {
  // With before 7 and after 8, entries kept at 7 move to 8 and an entry at 6 stays outdated. With
  // after 9 another write came in between, perhaps a revocation, so nothing moves and the next
  // lookup reads the store.
  if (after != before + 1) return;
  std::lock_guard lock(state.mutex);
  for (auto& [hash, kept] : state.kept)
    if (kept.writes == before) kept.writes = after;
}

namespace {

// Writes the time of use. The count is taken right before and after: when
// the stamp was the table's one write in between (it changed its row, and
// nothing else came), what the cache keeps is still current.
void stamp_use(LocalStore& store, const std::string& id, const std::string& now,
               const std::weak_ptr<McpTokenCache::State>& cache) {
  const std::uint64_t before = mcp_token_writes(store);
  auto stamped = touch_mcp_token(store, id, now);
  const std::uint64_t after = mcp_token_writes(store);
  log_if_failed(stamped, "storing when MCP token " + id + " was last used");
  // If no row was changed, a count one higher may come from somebody else's write, such as the
  // deletion of this token. Moving the entries then would keep a deleted token usable from the
  // cache.
  if (!stamped || *stamped != 1) return;
  // The stamp may run after the cache is gone; the time of use is stored all the same.
  if (auto state = cache.lock()) McpTokenCache::stamped(*state, before, after);
}

}  // namespace

// Gives null for an unknown or an expired token. Without a cache each call reads the store;
// without stamp_on the time of use is written before the call returns.
std::shared_ptr<const Json> lookup_mcp_token(const Core& core, std::string_view token,
                                             McpTokenCache* cache,
                                             std::optional<Executor> stamp_on) {
  const std::string hash = token_hash(token);
  // Taken before the read: a write that lands in between leaves the record
  // kept under an older count, and the next request reads it again.
  const std::uint64_t writes = mcp_token_writes(*core.store);
  std::shared_ptr<const Json> record = cache ? cache->find(hash, writes) : nullptr;
  if (!record) {
    auto stored = mcp_token_by_hash(*core.store, hash);
    if (!stored) return nullptr;
    record = std::make_shared<const Json>(std::move(*stored));
    if (cache) cache->keep(hash, record, writes);
  }
  const auto now = std::chrono::system_clock::now();
  // Checked on cached records as well: a token expires by the passing of time, without any write
  // that would change the count.
  if (token_expired(*record, now)) return nullptr;
  // Every request is a use.
  std::weak_ptr<McpTokenCache::State> kept;
  if (cache) kept = cache->state();
  std::string id = text_member_or(*record, "id");
  std::string now_text = timestamp_text(now);
  if (stamp_on) {
    // The task owns what it uses, since core is only a reference and the locals end with this
    // call.
    asio::post(*stamp_on, [store = core.store, id = std::move(id), now_text = std::move(now_text),
                           kept = std::move(kept)] { stamp_use(*store, id, now_text, kept); });
  } else {
    stamp_use(*core.store, id, now_text, kept);
  }
  return record;
}

std::optional<Json> load_mcp_token(const Core& core, std::string_view id) {
  return mcp_token_by_id(*core.store, id);
}

Result<Json> mcp_tokens_list(const CorePtr& core, const Ctx& ctx, bool all) {
  std::string current = current_workspace_id(core->spaces, ctx);
  auto rows = list_mcp_tokens(*core->store);
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (auto& entry : *rows) {
    if (!entry.is_object()) continue;
    std::string ws_id = text_member_or(entry, "workspaceId");
    bool keep = all ? workspace_usable_here(core, ws_id) : ws_id == current;
    if (!keep) continue;
    auto ws = workspace_snapshot(core->spaces, ws_id);
    entry["workspace"] = workspace_entry(*ws, ws_id);
    // Marks the tokens of a team workspace that are not of kind cli, the sort make_mcp_token
    // refuses to create there.
    entry["replaced"] = ws->team && text_member_or(entry, "kind") != "cli";
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Json> mcp_tokens_create(const CorePtr& core, const Ctx& ctx, const ReadParams& params) {
  TokenRequest request;
  request.name = std::string(trim_space(params.text("name").value_or("")));
  request.cli = params.text("kind") == "cli";
  // Absent or null: every environment; the elements that are no text are
  // left out.
  if (const Json* ids = params.value("envIds")) {
    // Set even for an empty list, so that "no environment" stays distinct from an absent list. For
    // example, ["a", 5] becomes just "a".
    request.env_ids.emplace();
    for (const Json& e : *ids) {
      if (e.is_string()) request.env_ids->push_back(e.get<std::string>());
    }
  }
  request.read_only = params.flag("readOnly", false);
  request.auto_approve_writes = params.flag("autoApproveWrites", false);
  request.expires_days = params.number("expiresDays").value_or(0);
  return make_mcp_token(core, ctx, std::move(request));
}

// Checks the request first, then takes the turn, makes room under the per-workspace rule and
// inserts. The name is expected to be trimmed already, as mcp_tokens_create does.
Result<Json> make_mcp_token(const CorePtr& core, const Ctx& ctx, TokenRequest request) {
  std::string ws_id;
  std::vector<std::string> env_ids;
  bool team;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    team = ws->team;
    for (const auto& e : ws->envs) env_ids.push_back(e.id);
  }
  const std::string& name = request.name;
  if (name.empty()) {
    return fail(RpcError::msg(ErrorCode::bad_request, tr("请给 token 起个名字（比如 Claude Code）",
                                                         "Name the token (e.g. Claude Code)")));
  }
  const bool cli = request.cli;
  if (team && !cli) {
    return fail(RpcError::make(
        ErrorCode::oauth_only,
        tr("团队工作区不用个人 token：在 设置 → MCP 里复制这个工作区自己的团队地址，Claude Code "
           "会通过 " +
               std::string(kSiteDomain) + " 只为这个团队授权",
           "Team workspaces don't use personal tokens: copy this workspace's own team address "
           "from Settings → MCP, and Claude Code then authorizes through " +
               std::string(kSiteDomain) + " for this team only")));
  }
  // 0 is a token that never expires, as an absent expiry.
  if (request.expires_days < 0 || request.expires_days > kMaxExpiryDays) {
    return fail(RpcError::make(
        ErrorCode::bad_request,
        tr("token 最长有效 " + std::to_string(kMaxExpiryDays) + " 天",
           "A token can be valid for at most " + std::to_string(kMaxExpiryDays) + " days")));
  }
  // Kept until the return, so that listing, checking and inserting form one step. Otherwise two
  // requests at once could both find no valid token and both insert one.
  auto one_at_a_time = mcp_of(*core)->token_turn();
  if (!cli) {
    auto now = std::chrono::system_clock::now();
    auto listed = mcp_tokens_list(core, ctx, false);
    if (!listed) return fail(listed.error());
    for (const auto& t : *listed) {
      if (text_member_or(t, "kind") == "cli") continue;
      // An expired token does not block a new one; it is left in the store.
      if (!token_expired(t, now)) {
        return fail(RpcError::msg(ErrorCode::bad_request,
                                  tr("个人工作区可以有 1 个个人 token：先吊销现有的",
                                     "A Personal workspace has one personal access token: revoke "
                                     "the current one first")));
      }
    }
  } else {
    // A new cli token takes the place of the earlier ones, expired or not. The listing covers the
    // current workspace only, so those of other workspaces stay.
    auto listed = mcp_tokens_list(core, ctx, false);
    if (!listed) return fail(listed.error());
    for (const auto& t : *listed) {
      if (text_member_or(t, "kind") != "cli" || !t.contains("id") || !t["id"].is_string()) continue;
      if (auto r = delete_mcp_token(*core->store, t["id"].get<std::string>()); !r)
        return fail(r.error());
    }
  }
  Json envs = nullptr;
  if (request.env_ids) {
    envs = Json::array();
    for (const std::string& e : *request.env_ids) {
      // Ids the workspace does not have are dropped: asking for a and x where a and b exist stores
      // just a. If none match, the result is an empty list and not null, which would mean every
      // environment.
      if (std::find(env_ids.begin(), env_ids.end(), e) != env_ids.end()) envs.push_back(e);
    }
  }
  const std::string token = random_id(kPersonalTokenPrefix);
  const std::string id = seal::new_id();
  Json expires = nullptr;
  if (request.expires_days > 0) {
    // 30 days give 2592000 seconds from now.
    expires = timestamp_text(std::chrono::system_clock::now() +
                             std::chrono::seconds(request.expires_days * 86400));
  }
  Json record = Json::object();
  record["id"] = id;
  record["name"] = name;
  // Lets a person recognise the token in a list without the record holding it whole.
  record["prefix"] = token.substr(0, 12) + "…";
  record["envIds"] = envs;
  record["readOnly"] = request.read_only;
  record["autoApproveWrites"] = request.auto_approve_writes;
  record["expiresAt"] = expires;
  record["createdAt"] = now_timestamp();
  record["lastUsedAt"] = nullptr;
  record["workspaceId"] = ws_id;
  record["kind"] = cli ? "cli" : "mcp";
  auto inserted = insert_mcp_token(*core->store, id, token_hash(token), record);
  if (!inserted) return fail(inserted.error());
  {
    auto ws = current_workspace(core->spaces, ctx);
    // Added after the insert, so the stored record has only workspaceId; mcp_tokens_list likewise
    // fills in this entry at each reading.
    record["workspace"] = workspace_entry(*ws, ws_id);
  }
  Json out = Json::object();
  // The full text is handed out here and cannot be had from the store later, which holds its hash
  // and the short prefix.
  out["token"] = token;
  out["info"] = std::move(record);
  return out;
}

}  // namespace rz
