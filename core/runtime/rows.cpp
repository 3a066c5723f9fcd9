// The shared row accessors and the timestamp text.
//
// JSON written into data columns goes through json_text_for_store, so a
// value holding text that is not UTF-8 is refused instead of being stored
// with replaced bytes.
#include "core/runtime/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/record_fields.h"
#include "core/runtime/kv.h"

namespace rz {
namespace {

// The value that the active-workspace keys hold for the Personal workspace.
constexpr std::string_view kPersonalJson = "\"personal\"";

}  // namespace

// Formats a time as UTC text with milliseconds. For years 0 to 9999 every part has a fixed width,
// so comparing two texts as strings orders them by time.
std::string timestamp_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 must not round towards the epoch.
  const auto ms = floor<milliseconds>(t);
  // Floored as well, so the remainder is never negative: one millisecond before the epoch gives
  // the day 1969-12-31 and the time 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  // Years outside four digits carry a sign: 10000 is written +10000 and -5 is written -0005.
  const int year = static_cast<int>(date.year());
  const std::string year_text =
      (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string now_timestamp() { return timestamp_text(std::chrono::system_clock::now()); }

// No row gives an empty optional, which is a success; a row whose data does not read as text is an
// error. The caller can thus tell tabs never saved from a damaged record.
Result<std::optional<std::string>> load_tabs(LocalStore& store, std::string_view key) {
  std::optional<std::string> data;
  auto ran = store.exec("SELECT data FROM tabs WHERE ws = ?", {key},
                        [&data](const SqlRow& row) -> Result<void> {
                          data = row.text(0);
                          if (!data) return fail(store_error("tabs data is not text"));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return data;
}

// Inserts or replaces the one row of `key`. The conflict clause needs a unique constraint on ws.
// The data is stored as given, without being parsed.
Result<std::int64_t> save_tabs(LocalStore& store, std::string_view key, std::string_view data) {
  return store.exec(
      "INSERT INTO tabs (ws, data) VALUES (?, ?) ON CONFLICT(ws) DO UPDATE SET data = "
      "excluded.data",
      {key, data});
}

namespace {

// One table drives both directions: read_env and env_rec_json go through it, so a field listed
// here is read and written under the same JSON name.
constexpr Field<EnvRec> kEnvFields[] = {
    field<&EnvRec::id>("id"),
    field<&EnvRec::name>("name"),
    field<&EnvRec::is_protected>("protected", false),
    field<&EnvRec::require_tls>("requireTls", false),
    field<&EnvRec::ai_policy>("aiPolicy", "full"),
    field<&EnvRec::order>("order", 0),
    field<&EnvRec::version>("version", 0),
};
constexpr RecordForm<EnvRec> kEnvForm{"struct EnvRec", kEnvFields};

}  // namespace

Result<EnvRec> read_env(const Json& value) { return kEnvForm.read(value); }

Json env_rec_json(const EnvRec& env) { return kEnvForm.json(env); }

// The stored form without its version member; use env_rec_json where the version must survive.
Json env_view_json(const EnvRec& env) {
  Json j = env_rec_json(env);
  j.erase("version");
  return j;
}

// The version goes into its own column as well as into the JSON text, both from the same record,
// so the two agree. Saving also sets deleted to 0, which brings back a row marked as deleted. The
// stored version is overwritten without being compared.
Result<std::int64_t> save_env(LocalStore& store, std::string_view ws, const EnvRec& env) {
  auto text = json_text_for_store(env_rec_json(env));
  if (!text) return fail(std::move(text.error()));
  return store.exec(
      "INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
      "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, version = excluded.version, "
      "deleted = 0",
      {ws, std::string_view(env.id), std::string_view(*text), env.version});
}

// The id, client and workspace are copied out of the grant into columns, while data keeps the
// whole object. For an id already present only data is replaced; the client_id and ws_id columns
// keep the values of the first insert.
Result<std::int64_t> save_mcp_grant(LocalStore& store, const Json& grant) {
  if (!grant.is_object()) return fail(invalid_data_error("an MCP grant must be a JSON object"));
  const std::string id = text_member_or(grant, "id");
  const std::string client_id = text_member_or(grant, "clientId");
  const std::string ws_id = text_member_or(grant, "workspaceId");
  auto text = json_text_for_store(grant);
  if (!text) return fail(std::move(text.error()));
  return store.exec(
      "INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data",
      {std::string_view(id), std::string_view(client_id), std::string_view(ws_id),
       std::string_view(*text)});
}

// A plain insert with no conflict clause: unlike the saves above, it never rewrites a record
// already queued.
Result<std::int64_t> audit_outbox_push(LocalStore& store, std::string_view id, std::string_view ws,
                                       const Json& record) {
  auto text = json_text_for_store(record);
  if (!text) return fail(std::move(text.error()));
  return store.exec("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)",
                    {id, ws, std::string_view(*text)});
}

// A name with no row matches nothing, which SQL does not treat as an error.
Result<std::int64_t> delete_secret(LocalStore& store, std::string_view name) {
  return store.exec("DELETE FROM secrets WHERE k = ?", {name});
}

Result<std::int64_t> delete_mcp_token(LocalStore& store, std::string_view id) {
  return store.exec("DELETE FROM mcp_tokens WHERE id = ?", {id});
}

// Replaces the Personal workspace in the active-workspace keys, both the plain one and those per
// screen; keys holding another workspace stay as they are. The argument is JSON text with its
// quotes, such as "w1" in double quotes, because the column is compared and written in that form.
// The 17 in the statement is the length of the prefix 'active_ws#screen:', so the two must change
// together.
Result<std::int64_t> repair_active_ws(LocalStore& store, std::string_view ws_id_json_text) {
  // The keys stay readable only if what replaces the value is a JSON string.
  auto parsed = parse_json(ws_id_json_text);
  if (!parsed || !parsed->is_string()) {
    return fail(invalid_data_error("a workspace id must be given as a JSON string"));
  }
  // substr, not LIKE: LIKE ignores case and reads '_' as a wildcard.
  return store.exec(
      "UPDATE kv SET v = ?1 WHERE (k = 'active_ws' OR substr(k, 1, 17) = 'active_ws#screen:') "
      "AND v = ?2",
      {ws_id_json_text, kPersonalJson});
}

// The span points into the caller's initializer list, which lives until the call ends.
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::initializer_list<SqlParam> params) {
  return query_json_rows(store, sql, std::span<const SqlParam>(params.begin(), params.size()));
}

// Parses the first column of each row, so the statement must select the JSON text first.
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::span<const SqlParam> params) {
  std::vector<Json> out;
  auto ran = store.exec(sql, params, [&out](const SqlRow& row) -> Result<void> {
    // A row whose column is not text or does not parse is skipped, so one bad record does not hide
    // the others. The result can be shorter than the number of rows, and only a failed statement
    // is an error.
    if (auto text = row.text(0)) {
      if (auto value = parse_json(*text)) out.push_back(std::move(*value));
    }
    return {};
  });
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

// Keeps the order and the repeats of `array`: with a and b known, ["b", 7, "x", "b"] gives b, b.
// Anything but an array gives an empty list.
std::vector<std::string> keep_known_ids(const Json& array, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (!item.is_string()) continue;
    const auto& text = item.get_ref<const std::string&>();
    if (std::find(known.begin(), known.end(), text) != known.end()) out.push_back(text);
  }
  return out;
}

// Returns the stored text as it is, without unsealing it. A missing row, a value that is not text
// and a failed query all give none, so a caller cannot tell them apart.
std::optional<std::string> secret_read(LocalStore& store, std::string_view name) {
  std::optional<std::string> sealed;
  auto ran = store.exec("SELECT enc FROM secrets WHERE k = ?", {name},
                        [&sealed](const SqlRow& row) -> Result<void> {
                          sealed = row.text(0);
                          return {};
                        });
  if (!ran) return std::nullopt;  // failures read as an absent secret
  return sealed;
}

// Stores the text as given, so the caller must have sealed it already. An existing secret of the
// same name is replaced.
Result<void> secret_write(LocalStore& store, std::string_view name, std::string_view sealed_text) {
  auto ran = store.exec(
      "INSERT INTO secrets (k, enc) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET enc = excluded.enc",
      {name, sealed_text});
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace rz
