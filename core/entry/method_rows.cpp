// The method table's rows and the generated arms that hand a call to its
// handler.
//
// A generated arm reads its declared fields in order; the first field that
// fails ends the call before any handler runs. Handlers that do
// asynchronous work are awaited inside the call. A handler's JSON value is
// the answer unchanged; a handler that yields anything else (nothing, a
// yes/no) is answered with {}. The hand-written arms and the methods the
// core carries out itself live in methods.cpp.
#include <algorithm>
#include <array>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/access/access.h"
#include "core/account/account.h"
#include "core/agent/agent.h"
#include "core/agent/conversation.h"
#include "core/browse/browse.h"
#include "core/claude_accounts/accounts.h"
#include "core/entry/app_overview.h"
#include "core/entry/methods.h"
#include "core/mcp/mcp.h"
#include "core/records/app_state.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/share.h"
#include "core/signin/signin.h"
#include "core/tablets/tablets.h"
#include "core/team/team.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// ---- Declaring fields ----

template <std::size_t N>
consteval Field field(const char (&key)[N], Kind kind) {
  static_assert(N <= sizeof(Field{}.key_text), "parameter key too long");
  Field f;
  for (std::size_t i = 0; i + 1 < N; ++i) f.key_text[i] = key[i];
  f.kind = kind;
  return f;
}

// req("key"), or text("key", "default"), count("key", 200): a field of one
// kind, with the default where one is named. The table's rows read best
// short: req is a required text, opt an optional one, sw a switch.
template <Kind K>
struct FieldOf {
  template <std::size_t N>
  consteval Field operator()(const char (&key)[N]) const {
    return field(key, K);
  }
  template <std::size_t N, typename D>
  consteval Field operator()(const char (&key)[N], const D& fallback) const {
    Field f = field(key, K);
    f.has_default = true;
    if constexpr (K == Kind::count) {
      f.count_default = fallback;
    } else {
      static_assert(K == Kind::text && std::extent_v<D> <= sizeof(Field{}.text_default));
      for (std::size_t i = 0; i + 1 < std::extent_v<D>; ++i) f.text_default[i] = fallback[i];
    }
    return f;
  }
};
constexpr FieldOf<Kind::required_text> req;
constexpr FieldOf<Kind::optional_text> opt;
constexpr FieldOf<Kind::text> text;
constexpr FieldOf<Kind::count> count;
constexpr FieldOf<Kind::value> value;
constexpr FieldOf<Kind::texts> texts;
// A switch with no default: none unless given.
constexpr FieldOf<Kind::switch_> maybe_sw;

// A switch that is false unless given.
template <std::size_t N>
consteval Field sw(const char (&key)[N], bool fallback = false) {
  Field f = field(key, Kind::switch_);
  f.has_default = true;
  f.switch_default = fallback;
  return f;
}
consteval Field whole() { return field("", Kind::whole); }
consteval Field account_field() { return field("account", Kind::account); }
consteval Field approval_field() { return field("decision", Kind::approval); }

// ---- Reading fields ----

Result<std::vector<std::string>> read_texts(const Json& params, std::string_view key) {
  Json list = param_copy(params, key);
  if (!list.is_array()) {
    return fail(invalid_data_error(std::string(key) + ": expected a list of texts, found " +
                                   list.type_name()));
  }
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (!v.is_string()) {
      return fail(
          invalid_data_error(std::string(key) + ": expected a text, found " + v.type_name()));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The value of one field, or the error that ends the call.
template <Field F>
auto read_field(const CorePtr& core, const Ctx& ctx, Json& params) {
  constexpr std::string_view key = F.key();
  if constexpr (F.kind == Kind::required_text) {
    return param_str(params, key);
  } else if constexpr (F.kind == Kind::optional_text) {
    return Result<std::optional<std::string>>(param_opt_str(params, key));
  } else if constexpr (F.kind == Kind::text && F.has_default) {
    return Result<std::string>(param_text(params, key).value_or(std::string(F.default_text())));
  } else if constexpr (F.kind == Kind::text) {
    return Result<std::optional<std::string>>(param_text(params, key));
  } else if constexpr (F.kind == Kind::switch_ && F.has_default) {
    return Result<bool>(param_switch(params, key, F.switch_default));
  } else if constexpr (F.kind == Kind::switch_) {
    return Result<std::optional<bool>>(param_opt_switch(params, key));
  } else if constexpr (F.kind == Kind::count && F.has_default) {
    return Result<std::uint64_t>(param_count(params, key).value_or(F.count_default));
  } else if constexpr (F.kind == Kind::count) {
    return Result<std::optional<std::uint64_t>>(param_count(params, key));
  } else if constexpr (F.kind == Kind::value) {
    return Result<Json>(param_copy(params, key));
  } else if constexpr (F.kind == Kind::texts) {
    return read_texts(params, key);
  } else if constexpr (F.kind == Kind::whole) {
    return Result<Json>(std::move(params));
  } else if constexpr (F.kind == Kind::account) {
    return account_target(core, ctx, params);
  } else {
    static_assert(F.kind == Kind::approval);
    Result<ApprovalAnswer> out = [&]() -> Result<ApprovalAnswer> {
      auto answer = parse_approval_answer(params, ctx.repeated_params);
      if (!answer) return fail(invalid_data_error(answer.error()));
      return std::move(*answer);
    }();
    return out;
  }
}

template <Field F>
using FieldValue = typename decltype(read_field<F>(
    std::declval<const CorePtr&>(), std::declval<const Ctx&>(), std::declval<Json&>()))::value_type;

template <Field F>
bool read_into(const CorePtr& core, const Ctx& ctx, Json& params, FieldValue<F>& out,
               std::optional<RpcError>& error) {
  auto r = read_field<F>(core, ctx, params);
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

template <typename R>
using Outcome = typename std::conditional_t<IsTask<R>::value, R, Task<R>>::value_type;

template <typename T>
struct Answered {
  using type = T;
};
template <typename T>
struct Answered<Result<T>> {
  using type = T;
};

// The handler's JSON value is the answer; any other value is not answered.
template <typename T>
Result<Json> reply(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  if constexpr (std::is_same_v<T, Json>) {
    return std::move(*outcome);
  } else {
    return Json::object();
  }
}
// A handler that cannot fail.
inline Result<Json> reply(Json value) { return value; }

template <auto Handler, Field... Fs>
using HandlerResult = std::invoke_result_t<decltype(Handler), CorePtr, Ctx, FieldValue<Fs>...>;

template <auto Handler, Field... Fs>
Task<Result<Json>> generated_arm(CorePtr core, Ctx ctx, Json params) {
  std::tuple<FieldValue<Fs>...> values;
  std::optional<RpcError> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read_into<Fs>(core, ctx, params, std::get<I>(values), error) && ...);
  }
  (std::make_index_sequence<sizeof...(Fs)>{});
  if (error) co_return fail(std::move(*error));
  auto call = [&] {
    return std::apply(
        [&](auto&... v) {
          return std::invoke(Handler, std::move(core), std::move(ctx), std::move(v)...);
        },
        values);
  };
  if constexpr (IsTask<HandlerResult<Handler, Fs...>>::value) {
    auto task = call();
    auto outcome = co_await std::move(task);
    co_return reply(std::move(outcome));
  } else {
    co_return reply(call());
  }
}

template <Field... Fs>
inline constexpr std::array<Field, sizeof...(Fs)> kFields{{Fs...}};

// A method whose arm is generated from its fields. A handler without a JSON
// value is answered with {}, and must be declared so.
template <auto Handler, Field... Fs>
consteval MethodEntry method(std::string_view name, Owner owner, Built built,
                             std::string_view answer, std::optional<Record> changes = {}) {
  using Value = typename Answered<Outcome<HandlerResult<Handler, Fs...>>>::type;
  if (!std::is_same_v<Value, Json> && !answer.starts_with("{}")) {
    throw "the answer of a handler without a JSON value is {}";
  }
  return {name, owner, built, kFields<Fs...>, answer, &generated_arm<Handler, Fs...>, changes};
}

// A method with a hand-written arm; its fields document what the arm reads.
template <Arm A, Field... Fs>
consteval MethodEntry custom(std::string_view name, Owner owner, Built built,
                             std::string_view answer, std::optional<Record> changes = {}) {
  return {name, owner, built, kFields<Fs...>, answer, A, changes};
}

// ---- Handlers whose signature differs from what the method hands over ----

Result<Json> mongo_parse_text(const CorePtr&, const Ctx& ctx, const std::string& text) {
  return mongo_parse(ctx, text);
}

Result<Json> tablets_allow(const CorePtr& core, const Ctx& ctx, const std::string& id) {
  return tablets_decide(core, ctx, id, true);
}

Result<Json> tablets_deny(const CorePtr& core, const Ctx& ctx, const std::string& id) {
  return tablets_decide(core, ctx, id, false);
}

// Removing a member; withdrawing an invitation is team.cancelInvite.
Task<Result<Json>> team_remove_member(CorePtr core, Ctx ctx, std::string member_id) {
  return team_remove(std::move(core), std::move(ctx), std::move(member_id), false);
}

constexpr std::string_view kValue = "the handler's value";
constexpr std::string_view kTabletsStatus =
    "{enabled, signedIn, running, connected, relay, name, hostId, fingerprint, "
    "fingerprintDigits, error, screens, pairings}";

// What the reference says of the methods most callers need first: the keys
// their handlers read, and the shapes of their answers.
constexpr std::string_view kConnEntry =
    "the connection's tree entry {id, envId, name, kind, host, port, database, tunnelId, tls, "
    "options, readUser, writeUser, hasReadPassword, hasWritePassword, softReadOnly, pinnedCert, "
    "hasEsApiKey, mine, owner, share, sharedWithMe, access}; secrets never come back";
constexpr std::string_view kConnForm =
    "`conn`: `envId` (required), `id` (given: that saved connection changes), `name`, `kind` "
    "(mysql, postgres, redis, mongo or elastic; default mysql), `host`, `port` (1 to 65535), "
    "`database`, `tunnelId`, `tls` (prefer, require or disable; default prefer), `options` "
    "(object), `readUser`, `writeUser`, `pinnedCert`; `secrets`: `readPassword`, "
    "`writePassword`, `esApiKey` (left out: the stored one stays; empty: removed)";
constexpr std::string_view kConnTestForm =
    "`conn`: the form as `conn.save` takes it, whole (with the `id` of a saved connection on the "
    "same server and users, its stored secrets stand in for those `secrets` leaves out); "
    "`secrets` as for `conn.save`; `slot`: \"write\" tests the read-write account, anything "
    "else the read account";
constexpr std::string_view kConnTestAnswer =
    "{ok: true, info: {kind, version, major, minor, tls, caps, viaTunnel, account}, latencyMs}, "
    "or {ok: false, error: {code, message}} when the server was not reached; a test refused "
    "before any attempt is an error";
// What the speech methods read; every one also reads `screen` (the window's
// recording key; a paired tablet's calls use the device instead).
constexpr std::string_view kSpeechScreen = "`screen` (the window's name, \"main\" when absent)";
constexpr std::string_view kSpeechPiece =
    "`id` (1 to 64 ASCII letters and digits), `pcm` (base64 of 16-bit little-endian mono samples "
    "at 16 kHz; absent: none), `screen`";
constexpr std::string_view kSpeechFinish =
    "`id`, `tidy` (a boolean; true when absent: rewrite rather than only correct), `screen`";
constexpr std::string_view kSpeechId = "`id`, `screen`";
constexpr std::string_view kSpeechTranscribe = "`pcm` (the whole recording), `tidy`";

constexpr std::string_view kTableRowsParams =
    "`connId` (required), `table` (required), `schema`, `db`, `tabId`, `filters`: [{`column`, "
    "`op` (=, !=, <, >, <=, >=, like, not_like, in, not_in with a comma-separated `value`, "
    "null, not_null, between with `value2`), `value`, `value2`}], `sort`: {`column`, `desc`}, "
    "`offset` (default 0), `limit` (default 100, at most the workspace's row cap), `count` "
    "(default true: `total` is counted)";
constexpr std::string_view kTableRowsAnswer =
    "one page as a result of `run` with offset, limit and historyId";
constexpr std::string_view kRunNote =
    "`confirm` is {`token`, `envName`} from the `needs_confirm` error of a write, to run it; "
    "`autoLimit` adds the editor's row limit to reads";
constexpr std::string_view kRunAnswer =
    "{results, account, elapsedMs, limited, historyId} with one result per statement: "
    "{columns: [{name, typeName}], rows: [[cell, ...]], docs, text, affected, total, truncated, "
    "elapsedMs, statement, write, limited}; a write first answers the error needs_confirm with "
    "data {token, statement, estimate, protected, envName, account, statements}";
constexpr std::string_view kExportNote =
    "`format` is csv or json; `path` is required (`bad_request` \"missing path\") unless "
    "`inline` is true: then the file is answered, not written, and `path` is not read (`name` "
    "defaults to export.csv or export.json)";
constexpr std::string_view kSignInNote =
    "Opens the site's sign-in page in the browser (through xdg-open; when nothing can open it, "
    "the event \"open\" carries the address) and waits up to 300 s for the browser to come "
    "back: `timeout` after that, `cancelled` when the program ends first";
constexpr std::string_view kAuditAnswer =
    "{records, more, missing}: records newest first, each {id, at, memberEmail, envName, envId, "
    "connName, source, result, reason, rows, statement, kind, screen, approvedOn, memberId, "
    "deviceId, seq, differs}, with what the record's seal says where it says it, each device's "
    "records in the order of their numbers (seq), and differs the members the cloud's plain copy "
    "changed (null: nothing sealed to check); missing lists the numbers absent between two "
    "records of a device on this page, {deviceId, memberId, memberEmail, first, last}, null when "
    "the filter names an environment, source, result or kind";
constexpr std::string_view kAuditExportAnswer =
    "{rows, path, truncated, missing}; inline: {rows, truncated, missing, name, mime, size, data} "
    "with the CSV file in Base64 in data. Each run of missing numbers of a device is a row of its "
    "own with the result \"missing\" where those records would stand; missing counts them, null "
    "as for team.audit";
constexpr std::string_view kHistoryAnswer =
    "array of history entries; each statement is kept with its values taken out (every value, "
    "and the text of comments, written \"?\"), never as it was typed";
constexpr std::string_view kExportAnswer =
    "{rows, path, truncated, format, elapsedMs, historyId}; inline: {rows, truncated, format, "
    "elapsedMs, historyId, name, mime, size, data} with the file in Base64 in data";
constexpr std::string_view kTokenParams =
    "`name` (required, trimmed), `kind` (\"cli\": the command-line token, which replaces the "
    "workspace's last one; else a personal access token), `envIds` (a list of environment "
    "ids, elements that are no text left out; absent or null: every environment), `readOnly`, "
    "`autoApproveWrites` (true or false; absent: false), `expiresDays` (a whole number of days, "
    "at least 1; absent: never); a restriction of another form is refused with bad_request";
constexpr std::string_view kTokenAnswer =
    "{token, info: {id, name, prefix, envIds, readOnly, autoApproveWrites, expiresAt, "
    "createdAt, lastUsedAt, workspaceId, kind, workspace: {id, name, kind}}}; the token is "
    "shown only here";
constexpr std::string_view kRedisScanParams =
    "`connId` (required), `db`, `cursor` (default \"0\"), `pattern` (default `*`), `type`, "
    "`count` (default 200, 1 to 10000)";
constexpr std::string_view kRedisScanAnswer =
    "{cursor, keys: [{key, type, ttl, size}], scanned, total}; cursor \"0\" once the scan is "
    "complete";
constexpr Built yes = Built::yes, no = Built::no;
using enum Owner;
using R = LocalOnlyReason;

// The dispatcher's order; the front end lists methods in it.
constexpr MethodEntry kMethods[] = {
    method<app_state>("app.state", records, yes,
                      "{version, platform, account, workspace, mcp, prefs, claude, vault}")
        .tablets(),
    method<prefs_set, value("patch")>("prefs.set", runtime, yes,
                                      "the stored preferences (14 members), model resolved",
                                      Record::prefs)
        .tablets(),
    method<app_open_url, req("url")>("app.openUrl", desktop, yes, "{}").local_only(R::device),
    method<app_save_dialog, text("defaultName", "export"), value("filters")>(
        "app.saveDialog", desktop, yes, "{path}: the chosen path or null")
        .local_only(R::device),
    method<app_open_dialog, value("filters")>("app.openDialog", desktop, yes,
                                              "{path, text}: each a text or null")
        .local_only(R::device),
    method<app_locale, value("lang")>("app.locale", runtime, yes,
                                      "{}; English exactly when lang is \"en\", else Chinese",
                                      Record::locale)
        .local_only(R::device),
    method<app_copy, req("text")>("app.copy", desktop, yes, "{}").local_only(R::device),
    method<app_update, text("do", "status")>("app.update", desktop, yes, "the updater's status")
        .local_only(R::computer),
    method<account_sign_in, text("devUser")>("account.signIn", account, yes, kValue)
        .reading(kSignInNote)
        .local_only(R::computer),
    method<account_sign_out, sw("removeDevice")>("account.signOut", account, yes, kValue)
        .local_only(R::pairing),
    method<sign_out_plan>("account.signOutPlan", account, yes, kValue).local_only(R::pairing),
    method<ws_list>("ws.list", team, yes, kValue).tablets(),
    method<switch_workspace, req("id")>("ws.switch", runtime, yes, "the tree of the new workspace",
                                        Record::active_workspace)
        .tablets(),
    method<ws_create_team, req("name"), sw("fromPersonal"), opt("teamId"), sw("newTeam")>(
        "ws.createTeam", team, yes, "{workspace, recoveryCode}; the code is shown once")
        .local_only(R::keys),
    method<account_refresh>("account.refresh", team, yes, kValue).tablets(),
    method<account_freshen>("account.freshen", account, yes, kValue).tablets(),
    method<accounts_list>("accounts.list", claude_accounts, yes, kValue).tablets(),
    method<accounts_add, opt("workspaceId"), req("label"), sw("linkUsual", true)>(
        "accounts.add", claude_accounts, yes, kValue)
        .tablets(),
    method<accounts_sign_in, account_field()>("accounts.signIn", claude_accounts, yes, kValue)
        .local_only(R::claude_cli),
    method<accounts_sign_out, account_field()>("accounts.signOut", claude_accounts, yes, kValue)
        .local_only(R::claude_cli),
    method<accounts_status, account_field()>("accounts.status", claude_accounts, yes, kValue)
        .tablets(),
    method<accounts_rename, req("account"), req("label")>("accounts.rename", claude_accounts, yes,
                                                          kValue)
        .tablets(),
    method<accounts_remove, req("account"), sw("deleteFolder")>("accounts.remove", claude_accounts,
                                                                yes, kValue)
        .local_only(R::claude_cli),
    method<accounts_dismiss_note>("accounts.dismissNote", runtime, yes, "{}").tablets(),
    method<bw_teams>("bw.teams", team, yes, kValue).tablets(),
    method<ws_rename, req("name")>("ws.rename", team, yes, kValue).tablets(),
    method<sync_now>("sync.now", team, yes, kValue).tablets(),
    method<tree_get>("tree.get", workspace, yes, "the workspace tree").tablets(),
    method<env_save, whole()>("env.save", workspace, yes, kValue).tablets(),
    method<env_delete, req("id")>("env.delete", workspace, yes, "{}").tablets(),
    method<env_reorder, texts("ids")>("env.reorder", workspace, yes, "{}").tablets(),
    method<conn_save, whole()>("conn.save", workspace, yes, kConnEntry)
        .reading(kConnForm)
        .tablets(),
    method<conn_delete, req("id")>("conn.delete", runtime, yes, "{}").tablets(),
    method<conn_share, whole()>("conn.share", share, yes, kValue).tablets_signed(),
    method<conn_share_info, req("id")>("conn.shareInfo", share, yes, kValue).tablets(),
    method<conn_test, whole()>("conn.test", workspace, yes, kConnTestAnswer)
        .reading(kConnTestForm)
        .tablets(),
    method<conn_copy_targets>("conn.copyTargets", workspace, yes, kValue).tablets(),
    method<conn_copy_to, whole()>("conn.copyTo", workspace, yes, kValue).tablets(),
    method<conn_trust_cert, req("connId"), req("fingerprint")>("conn.trustCert", workspace, yes,
                                                               "{}")
        .tablets(),
    method<tunnel_save, whole()>("tunnel.save", workspace, yes, kValue).tablets(),
    method<tunnel_delete, req("id")>("tunnel.delete", workspace, yes, "{}").tablets(),
    method<tunnel_test, whole()>("tunnel.test", workspace, yes, kValue).tablets(),
    method<obj_move, whole()>("obj.move", workspace, yes, kValue).tablets(),
    method<tunnel_reconnect, req("tunnelId")>("tunnel.connect", runtime, yes, "{}").tablets(),
    method<tunnel_close, req("tunnelId")>("tunnel.close", workspace, yes, "{}").tablets(),
    method<tunnel_trust_host_key, req("tunnelId"), req("fingerprint")>("tunnel.trustHostKey",
                                                                       workspace, yes, "{}")
        .tablets(),
    method<conn_open, req("connId")>("conn.open", browse, yes, kValue).tablets(),
    method<conn_close, req("connId")>("conn.close", workspace, yes, "{}").tablets(),
    method<conn_live>("conn.live", workspace, yes, kValue).tablets(),
    method<table_rows, whole()>("table.rows", browse, yes, kTableRowsAnswer)
        .reading(kTableRowsParams)
        .tablets(),
    method<widget_data, whole()>("widget.data", browse, yes, kValue).tablets(),
    method<ask_list, whole()>("ask.list", agent, yes, kValue).tablets(),
    method<ask_update, whole()>("ask.update", agent, yes, "{}").tablets(),
    method<chat_delete, req("id")>("ask.delete", agent, yes, "{}").tablets(),
    method<conn_objects, req("connId"), opt("db")>("conn.objects", browse, yes, kValue).tablets(),
    method<conn_structure, req("connId"), opt("db"), req("object")>("conn.structure", browse, yes,
                                                                    kValue)
        .tablets(),
    method<conn_completions, req("connId"), opt("db")>("conn.completions", browse, yes, kValue)
        .tablets(),
    custom<arm_run, opt("tabId"), req("connId"), opt("db"), req("stmt"), value("confirm"),
           sw("autoLimit", true)>("run", runtime, yes, kRunAnswer)
        .reading(kRunNote)
        .tablets(),
    method<cancel_runs, req("tabId")>("cancel", runtime, yes, "{}").tablets(),
    method<run_explain, req("connId"), opt("db"), req("stmt")>("explain", browse, yes, kValue)
        .tablets(),
    custom<arm_export, sw("inline"), req("connId"), opt("db"), req("stmt"), req("format"),
           text("path"), text("name")>("export", runtime, yes, kExportAnswer)
        .reading(kExportNote)
        .tablets(),
    method<history_list, opt("connId"), count("limit", 200)>("history.list", records, yes,
                                                             kHistoryAnswer)
        .tablets(),
    method<mongo_find, whole()>("mongo.find", browse, yes, kValue).tablets(),
    method<mongo_parse_text, req("text")>("mongo.parse", browse, yes, kValue).tablets(),
    method<mongo_pipelines, req("connId"), req("db"), req("coll")>("mongo.pipelines", browse, yes,
                                                                   kValue)
        .tablets(),
    method<mongo_pipelines_save, whole()>("mongo.pipelines.save", browse, yes, kValue).tablets(),
    method<delete_from_tree, req("id")>("mongo.pipelines.delete", runtime, yes, "{}").tablets(),
    method<redis_scan, whole()>("redis.scan", browse, yes, kRedisScanAnswer)
        .reading(kRedisScanParams)
        .tablets(),
    method<redis_key, whole()>("redis.key", browse, yes, kValue).tablets(),
    method<es_indices, req("connId"), opt("pattern")>("es.indices", browse, yes, kValue).tablets(),
    method<es_search, whole()>("es.search", browse, yes, kValue).tablets(),
    method<tabs_load>("tabs.load", records, yes, "the stored tabs document {tabs, activeId}")
        .tablets(),
    method<tabs_save, whole()>("tabs.save", records, yes, "{}", Record::tabs).tablets(),
    method<tabs_title, req("stmt"), text("context", "")>("tabs.title", agent, yes, kValue)
        .tablets(),
    method<agent_models>("agent.models", agent, yes, kValue).tablets(),
    method<agent_send, whole()>("agent.send", agent, yes, kValue).tablets(),
    method<stop_turn, req("tabId")>("agent.stop", agent, yes, "{}").tablets(),
    method<agent_history, req("tabId")>("agent.history", agent, yes, kValue).tablets(),
    method<chat_delete, req("tabId")>("agent.clear", agent, yes, "{}").tablets(),
    method<agent_file, whole()>("agent.file", agent, yes, kValue).tablets(),
    method<tools_status_answer>("tools.status", runtime, yes, kValue).tablets(),
    method<tools_install>("tools.install", agent, yes, kValue).local_only(R::computer),
    method<cli_install>("cli.install", agent, yes, kValue).local_only(R::computer),
    method<cli_uninstall>("cli.uninstall", agent, yes, kValue).local_only(R::computer),
    method<cli_setup>("cli.setup", agent, yes, kValue).local_only(R::tokens),
    method<claude_refresh>("claude.refresh", agent, yes, kValue).tablets(),
    method<models_save, whole()>("models.save", agent, yes, kValue).tablets(),
    method<models_delete, req("id")>("models.delete", agent, yes, "{}").tablets(),
    method<models_test, whole()>("models.test", agent, yes, kValue).tablets(),
    method<mcp_status>("mcp.status", mcp, yes,
                       "{running, port, url, error, enabled, addresses, issuer}")
        .tablets(),
    method<mcp_configure, count("port"), maybe_sw("enabled")>(
        "mcp.configure", runtime, yes, "the status, as mcp.status", Record::prefs)
        .local_only(R::mcp_server),
    method<mcp_tokens_list, sw("all")>("mcp.tokens", mcp, yes, kValue).tablets(),
    method<mcp_tokens_create, whole()>("mcp.tokens.create", mcp, yes, kTokenAnswer)
        .reading(kTokenParams)
        .local_only(R::tokens),
    method<mcp_tokens_revoke, req("id")>("mcp.tokens.revoke", runtime, yes, "{}")
        .local_only(R::tokens),
    method<list_mcp_grants, text("workspaceId")>("mcp.grants", access, yes, kValue).tablets(),
    method<mcp_grants_update, whole()>("mcp.grants.update", access, yes, kValue)
        .local_only(R::tokens),
    method<mcp_grants_revoke, req("id")>("mcp.grants.revoke", access, yes, "{}")
        .local_only(R::tokens),
    method<mcp_consent_pending>("mcp.consent.pending", access, yes, kValue).local_only(R::tokens),
    method<mcp_consent_answer, req("id"), sw("allow")>("mcp.consent.answer", access, yes, kValue)
        .local_only(R::tokens),
    method<approval_respond, req("id"), sw("allow"), text("confirmText")>("approval.respond",
                                                                          access, yes, "{}")
        .local_only(R::unsigned_answer),
    method<approval_answer, approval_field(), req("id")>("approval.answer", access, yes,
                                                         "the resolved approval")
        .tablets(),
    method<approval_pending>("approval.pending", access, yes, "array of pending approvals")
        .tablets(),
    method<tablets_status>("tablets.status", tablets, yes, kTabletsStatus).local_only(R::pairing),
    method<tablets_enable, sw("on")>("tablets.enable", tablets, yes, kTabletsStatus)
        .local_only(R::pairing),
    method<tablets_allow, req("id")>("tablets.allow", tablets, yes, kTabletsStatus)
        .local_only(R::pairing),
    method<tablets_deny, req("id")>("tablets.deny", tablets, yes, kTabletsStatus)
        .local_only(R::pairing),
    method<tablets_revoke, req("id")>("tablets.revoke", tablets, yes, kTabletsStatus)
        .local_only(R::pairing),
    method<tablets_log, count("limit", 200), text("screen")>("tablets.log", tablets, yes,
                                                             "array of connection-log entries")
        .local_only(R::pairing),
    method<team_members>("team.members", team, yes, kValue).tablets(),
    method<team_invite, req("email"), req("roleId")>("team.invite", team, yes, kValue).tablets(),
    method<team_confirm_pairing, req("memberId"), req("code")>("team.confirmPairing", team, yes,
                                                               kValue)
        .local_only(R::pairing),
    method<team_cancel_invite, req("memberId")>("team.cancelInvite", team, yes, "{}").tablets(),
    method<team_set_role, req("memberId"), req("roleId")>("team.setRole", team, yes, kValue)
        .tablets(),
    method<team_remove_member, req("memberId")>(
        "team.remove", team, yes,
        "{rotatedEnvs, changePasswordsIn, newRecoveryCode, transferred, deleted}, with "
        "rekeyPending and rekeyError when the key rotation is left to the next sync")
        .local_only(R::pairing),
    method<team_roles>("team.roles", team, yes, kValue).tablets(),
    method<team_policy>("team.policy", team, yes,
                        "{state (ok, review or unverified), digest when state is review, changes, "
                        "safety}")
        .tablets(),
    method<team_policy_confirm, req("digest")>("team.policyConfirm", team, yes,
                                               "the review view after the confirmation")
        .local_only(R::keys),
    method<team_roles_save, value("role")>("team.roles.save", team, yes, kValue).tablets(),
    method<team_roles_delete, req("id")>("team.roles.delete", team, yes, "{}").tablets(),
    method<team_settings>("team.settings", runtime, yes,
                          "{audit, retentionDays, maxRows, maxExport}")
        .tablets(),
    method<team_settings_save, value("settings")>("team.settings.save", team, yes, kValue)
        .tablets(),
    method<team_invites>("team.invites", team, yes, kValue).tablets(),
    method<team_accept_invite, req("inviteId")>("team.acceptInvite", team, yes, kValue)
        .local_only(R::pairing),
    method<team_audit, value("filter")>("team.audit", share, yes, kAuditAnswer).tablets(),
    custom<arm_team_audit_export, sw("inline"), value("filter"), req("path"), text("name")>(
        "team.audit.export", share, yes, kAuditExportAnswer)
        .tablets(),
    method<team_recovery_rotate>("team.recovery.rotate", team, yes, "{recoveryCode}")
        .local_only(R::keys),
    method<team_recovery_pending>(
        "team.recovery.pending", team, yes,
        "{workspaceId, recoveryCode, restoredAt}; the code null when none waits; "
        "restoredAt the time this computer last wrote its recovery "
        "wrapping back over a cloud copy someone else changed, null "
        "when it did not since the last team.recovery.seen")
        .local_only(R::keys),
    method<team_recovery_seen>("team.recovery.seen", team, yes, "{}").local_only(R::keys),
    method<team_recovery_use, req("workspaceId"), req("code")>(
        "team.recovery.use", team, yes,
        "the workspace's view, with newRecoveryCode when a new code was issued")
        .local_only(R::keys),
    method<team_leave, opt("workspaceId")>("team.leave", team, yes, "{}").local_only(R::pairing),
    method<team_link, opt("teamId"), opt("newTeam")>("team.link", team, yes,
                                                     "{teamId, teamName, manageUrl}")
        .tablets(),
    method<team_device_pairings>("team.devicePairings", team, yes,
                                 "[{id, memberEmail, deviceLabel, expiresAt, codeReady}]")
        .local_only(R::pairing),
    method<team_confirm_device, req("pairingId"), req("code")>("team.confirmDevice", team, yes,
                                                               kValue)
        .local_only(R::pairing),
    // The speech methods share one arm that hands the name and the
    // parameters to the speech subsystem.
    method<speech_forward, whole()>("speech.status", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.download", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.downloadCancel", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.open", speech, yes, kValue)
        .reading(kSpeechScreen)
        .tablets(),
    method<speech_forward, whole()>("speech.piece", speech, yes, kValue)
        .reading(kSpeechPiece)
        .tablets(),
    method<speech_forward, whole()>("speech.tidy", speech, yes, kValue)
        .reading(kSpeechId)
        .tablets(),
    method<speech_forward, whole()>("speech.tidyCancel", speech, yes, kValue)
        .reading("`id`")
        .tablets(),
    method<speech_forward, whole()>("speech.finish", speech, yes, kValue)
        .reading(kSpeechFinish)
        .tablets(),
    method<speech_forward, whole()>("speech.cancel", speech, yes, kValue)
        .reading(kSpeechId)
        .tablets(),
    method<speech_forward, whole()>("speech.transcribe", speech, yes, kValue)
        .reading(kSpeechTranscribe)
        .tablets(),
    method<speech_forward, whole()>("speech.learn", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.vocabulary", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.vocabulary.teamWords", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.vocabulary.myWords", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.vocabulary.promote", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.vocabulary.forget", speech, yes, kValue).tablets(),
    method<speech_forward, whole()>("speech.licenses", speech, yes, kValue).tablets(),
};

consteval bool every_row_says_its_tablet_access() {
  for (const MethodEntry& e : kMethods) {
    if (e.tablet.use == TabletAccess::Use::unset) return false;
  }
  return true;
}
static_assert(every_row_says_its_tablet_access(),
              "every method says what a paired tablet may do with it");

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view name) {
  // Built once; the names are unique, so a sorted index answers exactly.
  static const std::vector<const MethodEntry*> index = [] {
    std::vector<const MethodEntry*> v;
    v.reserve(std::size(kMethods));
    for (const MethodEntry& e : kMethods) v.push_back(&e);
    std::sort(v.begin(), v.end(),
              [](const MethodEntry* a, const MethodEntry* b) { return a->name < b->name; });
    return v;
  }();
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const MethodEntry* e, std::string_view n) { return e->name < n; });
  if (it == index.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace rz
