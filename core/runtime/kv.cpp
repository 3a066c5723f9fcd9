// The three statements of the key-value table and the JSON forms of the
// types it stores.
#include "core/runtime/kv.h"

#include <utility>

#include "core/runtime/json_rows.h"

namespace rz {
namespace {

// Counts the three members of a Signed object at the top level, so a
// repeated one can be refused; the parsed value keeps only the last copy.
class SignedMemberCounter : public nlohmann::json_sax<Json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    int* seen = name == "epoch" ? &epoch_ : name == "doc" ? &doc_ : name == "mac" ? &mac_ : nullptr;
    if (seen != nullptr && ++*seen > 1) repeated = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  int epoch_ = 0, doc_ = 0, mac_ = 0;
};

}  // namespace

void to_json(Json& j, const Signed& s) {
  j = Json::object();
  j["epoch"] = s.epoch;
  j["doc"] = s.doc;
  j["mac"] = s.mac;
}

std::optional<Signed> signed_from_json(const Json& j) {
  const Json* epoch = nullptr;
  const Json* doc = nullptr;
  const Json* mac = nullptr;
  if (j.is_object()) {
    epoch = member(j, "epoch");
    doc = member(j, "doc");
    mac = member(j, "mac");
  } else if (j.is_array() && j.size() == 3) {
    epoch = &j[0];
    doc = &j[1];
    mac = &j[2];
  }
  if (epoch == nullptr || doc == nullptr || mac == nullptr) return std::nullopt;
  // A negative epoch parses as a signed integer and is refused here.
  if (!epoch->is_number_unsigned() || !doc->is_string() || !mac->is_string()) {
    return std::nullopt;
  }
  return Signed{epoch->get<std::uint64_t>(), doc->get<std::string>(), mac->get<std::string>()};
}

void from_json(const Json& j, Signed& s) {
  auto read = signed_from_json(j);
  if (!read) {
    throw Json::type_error::create(302, "not a signed policy record", &j);
  }
  s = std::move(*read);
}

std::optional<Signed> signed_from_text(std::string_view text) {
  std::optional<Json> j = parse_json(text);
  if (!j) return std::nullopt;
  if (j->is_object()) {
    SignedMemberCounter counter;
    // The text already parsed, so this pass only counts members.
    if (!Json::sax_parse(text.begin(), text.end(), &counter) || counter.repeated) {
      return std::nullopt;
    }
  }
  return signed_from_json(*j);
}

Result<std::string> json_text_for_store(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(invalid_data_error(e.what()));
  }
}

namespace kv_detail {

std::optional<std::string> read_text(LocalStore& store, std::string_view key) {
  std::optional<std::string> text;
  auto ran =
      store.exec("SELECT v FROM kv WHERE k = ?", {key}, [&text](const SqlRow& row) -> Result<void> {
        text = row.text(0);
        if (!text) return fail(store_error("kv value is not text"));
        return {};
      });
  if (!ran) return std::nullopt;  // failures read as absent by design
  return text;
}

std::optional<std::set<std::string>> as_text_set(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) return std::nullopt;
    out.insert(item.get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> as_text_map(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : j.items()) {
    if (!item.is_string()) return std::nullopt;
    out.insert_or_assign(name, item.get<std::string>());
  }
  return out;
}

}  // namespace kv_detail

namespace {

// A statement run on the store or within a transaction. A row that holds
// the text already is left as it is, so that the store's count of writes
// to the table moves only when a value changed.
template <typename Db>
Result<void> put_text_on(Db& db, std::string_view key, std::string_view text) {
  auto ran = db.exec(
      "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v WHERE v IS "
      "NOT excluded.v",
      {key, text});
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

template <typename Db>
Result<void> put_json_on(Db& db, std::string_view key, const Json& value) {
  auto text = json_text_for_store(value);
  if (!text) return fail(std::move(text.error()));
  return put_text_on(db, key, *text);
}

}  // namespace

Result<void> kv_put_json(LocalStore& store, std::string_view key, const Json& value) {
  return put_json_on(store, key, value);
}

Result<void> kv_put_text(LocalStore& store, std::string_view key, std::string_view json_text) {
  return put_text_on(store, key, json_text);
}

Result<std::optional<std::string>> kv_read_checked(LocalStore::Tx& tx, std::string_view key) {
  return query_one_text(tx, "SELECT v FROM kv WHERE k = ?", key);
}

Result<void> kv_put_text(LocalStore::Tx& tx, std::string_view key, std::string_view json_text) {
  return put_text_on(tx, key, json_text);
}

Result<std::int64_t> kv_delete(LocalStore::Tx& tx, std::string_view key) {
  return tx.exec("DELETE FROM kv WHERE k = ?", {key});
}

Result<void> kv_put_json(LocalStore::Tx& tx, std::string_view key, const Json& value) {
  return put_json_on(tx, key, value);
}

Result<std::optional<std::string>> kv_read_checked(LocalStore& store, std::string_view key) {
  return query_one_text(store, "SELECT v FROM kv WHERE k = ?", key);
}

Result<std::vector<std::pair<std::string, std::string>>> kv_rows_with_prefixes(
    LocalStore& store, std::initializer_list<std::string_view> prefixes) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string_view prefix : prefixes) {
    // substr, not LIKE: LIKE ignores case and reads '_' as a wildcard.
    auto ran = store.exec("SELECT k, v FROM kv WHERE substr(k, 1, length(?1)) = ?1", {prefix},
                          [&](const SqlRow& row) -> Result<void> {
                            auto k = row.text(0);
                            auto v = row.text(1);
                            if (k && v) rows.emplace_back(std::move(*k), std::move(*v));
                            return {};
                          });
    if (!ran) return fail(std::move(ran.error()));
  }
  return rows;
}

Result<std::int64_t> kv_delete(LocalStore& store, std::string_view key) {
  return store.exec("DELETE FROM kv WHERE k = ?", {key});
}

namespace {

// The value that the active-workspace keys hold for the Personal workspace.
constexpr std::string_view kPersonalJson = "\"personal\"";

template <typename Db>
Result<std::int64_t> repair_active_ws_on(Db& db, std::string_view ws_id_json_text) {
  // The keys stay readable only if what replaces the value is a JSON string.
  auto parsed = parse_json(ws_id_json_text);
  if (!parsed || !parsed->is_string()) {
    return fail(invalid_data_error("a workspace id must be given as a JSON string"));
  }
  // substr, not LIKE: LIKE ignores case and reads '_' as a wildcard.
  return db.exec(
      "UPDATE kv SET v = ?1 WHERE (k = 'active_ws' OR substr(k, 1, 17) = 'active_ws#screen:') "
      "AND v = ?2",
      {ws_id_json_text, kPersonalJson});
}

}  // namespace

Result<std::int64_t> repair_active_ws(LocalStore& store, std::string_view ws_id_json_text) {
  return repair_active_ws_on(store, ws_id_json_text);
}

Result<std::int64_t> repair_active_ws(LocalStore::Tx& tx, std::string_view ws_id_json_text) {
  return repair_active_ws_on(tx, ws_id_json_text);
}

}  // namespace rz
