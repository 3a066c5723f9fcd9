// The audit listing: the cloud filters and pages the team's records; each
// record's sealed detail is opened here with the team key of its epoch,
// when this device holds it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json_scan.h"
#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/keys.h"
#include "core/workspace/scope.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {

namespace {

// The filter's members sent to the cloud, in this order, under their query keys.
constexpr std::pair<std::string_view, std::string_view> kQueryKeys[] = {
    {"member", "member"}, {"envId", "env"},     {"source", "source"},
    {"result", "result"}, {"kind", "kind"},     {"from", "from"},
    {"to", "to"},         {"before", "before"}, {"beforeId", "beforeId"},
};

// The member moved out of the record, null when missing.
Json take_of(Json& j, std::string_view key) {
  // The key stays in the record with a moved-from value, so each member is worth taking once and
  // the record is spent afterwards.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? Json(nullptr) : std::move(*it);
}

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> int64_of(const Json& v) {
  // Floats are refused even when whole, so 3.0 gives none, and so does the text "3".
  if (!v.is_number_integer()) return std::nullopt;
  // An unsigned value is compared before the signed read: 9223372036854775808 is one above the
  // largest signed value and would otherwise come out negative.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

std::string text_at(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The epoch of a record's team key: teamEpoch, else team_epoch, else 0.
std::int64_t record_epoch(const AuditRecordFields& record) {
  // A teamEpoch of the wrong type or out of range is passed over like a missing one, so a usable
  // team_epoch still counts.
  if (auto e = int64_of(record.team_epoch)) return *e;
  return int64_of(record.team_epoch_snake).value_or(0);
}

// The opened detail's plaintext (valid UTF-8), in the keys' buffers until
// the next record is opened; or none.
std::optional<std::string_view> open_detail(AuditKeys& keys, const AuditRecordFields& record,
                                            const std::string& id) {
  // The camelCase text first, else its twin's.
  std::string_view sealed_text;
  // The type alone decides, not the content: an empty camelCase text still wins over a filled
  // twin. With neither a text, the empty view goes on to keys.open as it is.
  if (record.stmt_sealed.is_string()) {
    sealed_text = record.stmt_sealed.get_ref<const std::string&>();
  } else if (record.stmt_sealed_snake.is_string()) {
    sealed_text = record.stmt_sealed_snake.get_ref<const std::string&>();
  }
  auto text = keys.open(record_epoch(record), sealed_text, id);
  // Text that opened but isn't valid UTF-8 is treated like text that didn't open, so the row then
  // shows the undecryptable notice instead of raw bytes.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The camelCase value unless missing or null, else its snake_case twin.
Json camel_or_snake(Json& camel, Json& snake) { return std::move(camel.is_null() ? snake : camel); }

// Returns a reference into `value`, which must outlive its use. The static empty string gives
// every other type something that is just as lasting to refer to.
const std::string& text_of(const Json& value) {
  static const std::string kNone;
  return value.is_string() ? value.get_ref<const std::string&>() : kNone;
}

// An empty needle would be found in every string, so the caller decides first what an empty filter
// means.
bool contains_text(const Json& value, std::string_view needle) {
  return value.is_string() && value.get_ref<const std::string&>().find(needle) != std::string::npos;
}

}  // namespace

// This text takes the place of the row's statement, so the text filter matches against it too: a
// search for a word of the notice keeps the rows that couldn't be opened.
std::string audit_undecryptable_text() {
  return tr("（这台设备没有当时的团队钥，无法解密）",
            "(this device doesn't hold that team key — can't decrypt)");
}

const seal::SecretBytes* AuditKeys::key(std::int64_t epoch) {
  auto it = keys_.find(epoch);
  // A failed load is kept as well, as an empty entry, so a page full of records from an epoch not
  // held here asks the key store once. A key that arrives later is not seen by this object.
  if (it == keys_.end())
    it = keys_.emplace(epoch, load_key(core_, ws_id_, "", kSlotTeam, epoch)).first;
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string_view> AuditKeys::open(std::int64_t epoch, std::string_view sealed,
                                                std::string_view id) {
  const seal::SecretBytes* k = key(epoch);
  // No key, bad base64 and a failed opening all end in the same empty answer; the caller can't
  // tell them apart.
  if (k == nullptr) return std::nullopt;
  // The sealed text's base64 as decode_base64_std reads it: any trailing
  // "=" left out, then the unpadded form.
  while (!sealed.empty() && sealed.back() == '=') sealed.remove_suffix(1);
  if (!base64_decode_unpadded_into(sealed, sealed_)) return std::nullopt;
  // The record's id is bound to the sealed text through the context, the same one
  // queue_audit_record seals with. A detail copied onto a record with another id therefore doesn't
  // open.
  context_ = audit_context(id);
  auto opened = opener_.open(k->fixed<32>(), sealed_, seal::as_bytes(context_));
  if (!opened) return std::nullopt;
  return *opened;
}

// Builds the query without its "?". {"envId": "e1", "limit": 900} gives "env=e1&limit=500". The
// filter's "text" is not sent, since the cloud can't read the sealed statements; audit_page
// applies it after opening.
std::string audit_query(const Json& filter) {
  std::string q;
  for (const auto& [key, query_key] : kQueryKeys) {
    const Json* v = member(filter, key);
    // A member of another type is dropped without an error, as is an empty string, which means no
    // filter.
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) continue;
    q += query_key;
    q += '=';
    q += url_encode(v->get_ref<const std::string&>());
    q += '&';
  }
  // 100 stands whenever the limit is missing, negative, fractional or not a number. Zero is passed
  // on as given, and anything above 500 becomes 500.
  std::int64_t limit = 100;
  if (const Json* l = member(filter, "limit")) {
    if (l->is_number_unsigned()) {
      // The cap comes before the cast, so a value too large for a signed integer becomes 500
      // rather than a negative number.
      limit = static_cast<std::int64_t>(std::min<std::uint64_t>(l->get<std::uint64_t>(), 500));
    } else if (l->is_number_integer()) {
      if (l->get<std::int64_t>() >= 0) limit = std::min<std::int64_t>(l->get<std::int64_t>(), 500);
    } else if (l->is_number_float()) {
      // A whole float counts as its integer: 50.0 gives 50, while 50.5 leaves 100. Capping first
      // keeps 1e300 from reaching a cast it doesn't fit.
      const double d = l->get<double>();
      if (std::isfinite(d) && d >= 0 && std::floor(d) == d)
        limit = static_cast<std::int64_t>(std::min(d, 500.0));
    }
  }
  // The limit is written whatever the filter holds, so the "&" each member leaves behind is
  // followed by something.
  q += "limit=" + std::to_string(limit);
  return q;
}

std::optional<std::int64_t> AuditRow::number() const {
  // Code that has a number in hand reads device_id as a string without testing it again, in
  // device_of, the gap search and the signature marking. This test is what lets it.
  if (!device_id.is_string()) return std::nullopt;
  // Numbers start at 1; anything else is no number this program wrote.
  auto n = int64_of(seq);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

AuditRecordFields audit_record_fields(Json& record) {
  AuditRecordFields f;
  // A record that isn't an object still gives fields, all of them unset, so it becomes a row
  // rather than vanishing from the page.
  if (!record.is_object()) return f;
  const std::pair<std::string_view, Json*> members[] = {
      {"id", &f.id},
      {"at", &f.at},
      {"teamEpoch", &f.team_epoch},
      {"team_epoch", &f.team_epoch_snake},
      {"stmtSealed", &f.stmt_sealed},
      {"stmt_sealed", &f.stmt_sealed_snake},
      {"connName", &f.conn_name},
      {"conn_name", &f.conn_name_snake},
      {"reason", &f.reason},
      {"memberEmail", &f.member_email},
      {"member_email", &f.member_email_snake},
      {"envName", &f.env_name},
      {"env_name", &f.env_name_snake},
      {"envId", &f.env_id},
      {"env_id", &f.env_id_snake},
      {"source", &f.source},
      {"result", &f.result},
      {"rows", &f.rows},
      {"kind", &f.kind},
  };
  // Both spellings are kept apart here; which one counts is decided later, field by field.
  for (const auto& [key, cell] : members) *cell = take_of(record, key);
  return f;
}

namespace {

// The cell a record's member goes to; null for a member no row uses.
AuditCell* field_named(AuditRecordText& f, std::string_view key) {
  // The length picks the few names worth comparing. A new member must go under the case of its own
  // length, or it won't be found, and must also be added to audit_record_fields so that the
  // listing and the export read the same record.
  switch (key.size()) {
    case 2:
      return key == "id" ? &f.id : key == "at" ? &f.at : nullptr;
    case 4:
      return key == "rows" ? &f.rows : key == "kind" ? &f.kind : nullptr;
    case 5:
      return key == "envId" ? &f.env_id : nullptr;
    case 6:
      return key == "reason"   ? &f.reason
             : key == "source" ? &f.source
             : key == "result" ? &f.result
             : key == "env_id" ? &f.env_id_snake
                               : nullptr;
    case 7:
      return key == "envName" ? &f.env_name : nullptr;
    case 8:
      return key == "connName" ? &f.conn_name : key == "env_name" ? &f.env_name_snake : nullptr;
    case 9:
      return key == "teamEpoch" ? &f.team_epoch : key == "conn_name" ? &f.conn_name_snake : nullptr;
    case 10:
      return key == "stmtSealed"   ? &f.stmt_sealed
             : key == "team_epoch" ? &f.team_epoch_snake
                                   : nullptr;
    case 11:
      return key == "memberEmail"   ? &f.member_email
             : key == "stmt_sealed" ? &f.stmt_sealed_snake
                                    : nullptr;
    case 12:
      return key == "member_email" ? &f.member_email_snake : nullptr;
    default:
      return nullptr;
  }
}

// Reads the value at the cursor into `cell`: a string where it stands,
// or unescaped into the page's store; any other value as its text.
bool read_cell(JsonScan& scan, AuditCell& cell, std::string& scratch,
               std::deque<std::string>& unescaped) {
  switch (scan.peek()) {
    case '"': {
      std::string_view got;
      if (!scan.string(got, scratch)) return false;
      // The view points into `scratch` when escapes had to be resolved, and the next string
      // overwrites that buffer. The copy goes into a deque because growing one at its end leaves
      // the strings already in it, and the views on them, where they are.
      if (got.data() == scratch.data()) got = unescaped.emplace_back(got);
      cell = AuditCell{AuditCell::Kind::text, got};
      return true;
    }
    case 'u':
      cell = AuditCell{AuditCell::Kind::null, {}};
      return scan.skip();
    default:
      cell.kind = AuditCell::Kind::json;
      return scan.raw(cell.view);
  }
}

}  // namespace

Json AuditCell::value() const {
  switch (kind) {
    case Kind::text:
      return std::string(view);
    case Kind::json:
      // A raw value is parsed when it is asked for; one that doesn't parse reads as null.
      return parse_json(view).value_or(Json(nullptr));
    default:
      return nullptr;
  }
}

bool read_audit_page_text(std::string_view text, AuditPageText& page) {
  // Rows made from this page's last reading may hold views into `unescaped`, so they must be
  // finished with before the page is read into again.
  page.records.clear();
  page.listed = false;
  page.more = false;
  page.unescaped.clear();
  JsonScan scan(text);
  std::string scratch;
  // Well-formed JSON that isn't an object is no failure: it reads as a page with nothing listed
  // and nothing more.
  if (scan.peek() != '{') return scan.skip() && scan.finish();
  const bool read = scan.object([&](std::string_view key) {
    // A member given twice counts as its last.
    if (key == "more") {
      std::string_view more;
      if (!scan.raw(more)) return false;
      // Just the literal true counts; 1 leaves it false.
      page.more = more == "true";
      return true;
    }
    if (key != "records") return scan.skip();
    // A second "records" replaces the first entirely, even when it is no array: the list is then
    // empty and the page counts as not listed.
    page.records.clear();
    page.listed = scan.peek() == '[';
    if (!page.listed) return scan.skip();
    return scan.array([&] {
      // The entry is added before its type is known, so a record that isn't an object still takes
      // its place in the count, with every cell absent.
      AuditRecordText& f = page.records.emplace_back();
      if (scan.peek() != '{') return scan.skip();
      return scan.object([&](std::string_view member) {
        AuditCell* cell = field_named(f, member);
        if (!cell) return scan.skip();
        return read_cell(scan, *cell, scratch, page.unescaped);
      });
    });
  });
  // finish() makes text after the closing brace a failure too. What was read until then is
  // dropped, so a caller doesn't get half a page.
  if (read && scan.finish()) return true;
  page.records.clear();
  page.listed = false;
  page.more = false;
  return false;
}

AuditRow open_audit_record(AuditKeys& keys, Json& record) {
  return open_audit_fields(keys, audit_record_fields(record));
}

namespace {

// The record's own facts the detail may carry, in the order their
// differences are named.
constexpr std::string_view kFacts[] = {"at",     "memberEmail", "envName", "envId",
                                       "source", "result",      "rows",    "kind"};

// The members of an opened detail that a row reads; none where the detail
// leaves one out.
struct Detail {
  // The optional keeps a member left out apart from one sealed as null. A sealed "rows": null is a
  // fact that replaces the record's value; a missing one leaves it.
  std::optional<Json> s, c, r, d, a, seq, member_id, device_id, signing_key, key_tags;
  std::optional<Json> facts[std::size(kFacts)];
};

// The member of a detail (Detail, or DetailText for the export) that a
// key names; none for a key the detail doesn't keep.
template <class D>
auto* detail_member(D& out, std::string_view key) {
  // The pointer's type follows `out`, so one table of names serves both structs: an optional for
  // the listing, a cell for the export.
  decltype(&out.s) cell = nullptr;
  if (key.size() == 1) {
    switch (key[0]) {
      case 's':
        cell = &out.s;
        break;
      case 'c':
        cell = &out.c;
        break;
      case 'r':
        cell = &out.r;
        break;
      case 'd':
        cell = &out.d;
        break;
      case 'a':
        cell = &out.a;
        break;
    }
  } else if (key == "seq") {
    cell = &out.seq;
  } else if (key == "memberId") {
    cell = &out.member_id;
  } else if (key == "deviceId") {
    cell = &out.device_id;
  } else if (key == "signingKey") {
    // A struct without this field, such as DetailText, leaves the pointer null, and the reader
    // skips the member.
    if constexpr (requires { out.signing_key; }) cell = &out.signing_key;
  } else if (key == "keyTags") {
    if constexpr (requires { out.key_tags; }) cell = &out.key_tags;
  } else {
    // A fact's index in kFacts is also its index in `facts` and in the `cells` arrays of both open
    // functions; the three orders must change together.
    for (std::size_t i = 0; i < std::size(kFacts); ++i)
      if (key == kFacts[i]) cell = &out.facts[i];
  }
  return cell;
}

// The detail's members, read from its text; none unless it is a JSON
// object.
std::optional<Detail> read_detail(std::string_view plain) {
  JsonScan scan(plain);
  // Plaintext that is no object, such as SELECT 1, gives none here, and the caller then shows the
  // whole text as the statement.
  if (scan.peek() != '{') return std::nullopt;
  Detail out;
  const bool read = scan.object([&](std::string_view key) {
    std::optional<Json>* cell = detail_member(out, key);
    if (!cell) return scan.skip();
    *cell = scan.value();
    return true;
  });
  if (!read || !scan.finish()) return std::nullopt;
  return out;
}

// The optional stays engaged after the move, so testing it later still tells whether the detail
// had the member, though its value is gone.
Json taken(std::optional<Json>& v) { return v ? std::move(*v) : Json(nullptr); }

}  // namespace

AuditRow open_audit_fields(AuditKeys& keys, AuditRecordFields record) {
  AuditRow row;
  row.id = text_of(record.id);
  // Past the opening step this is set only when the detail had a statement member, and that
  // decides which source the rest of the row is read from.
  std::optional<Detail> detail;
  if (auto plain = open_detail(keys, record, row.id)) {
    detail = read_detail(*plain);
    if (detail && detail->seq) {
      const Json none = nullptr;
      // The mark is made from the plaintext as it was opened, not from the members written out
      // again, because the device signed those exact bytes. It comes before the moves below, which
      // would empty memberId and deviceId.
      row.signature =
          keys.signature_mark(row.id, *plain, detail->member_id ? *detail->member_id : none,
                              detail->device_id ? *detail->device_id : none,
                              detail->signing_key ? *detail->signing_key : none,
                              detail->key_tags ? *detail->key_tags : none);
    } else {
      // Without a number there is nothing of the detail to check, so the id goes alone. A record
      // that didn't open isn't given a mark at all here.
      row.signature = keys.signature_mark(row.id, {}, nullptr, nullptr, nullptr, nullptr);
    }
    if (detail && detail->s) {
      Detail& d = *detail;
      // A statement member that isn't text shows as an empty statement, not as the undecryptable
      // notice: the detail did open.
      row.statement = d.s->is_string() ? std::move(*d.s) : Json("");
      row.conn_name = taken(d.c);
      row.reason = taken(d.r);
      row.screen = taken(d.d);
      row.approved_on = taken(d.a);
    } else {
      // Opened, but not a detail with a statement: the plaintext itself is the statement, and
      // dropping `detail` sends the connection's name and the reason back to the record's plain
      // members.
      detail.reset();
      row.statement = std::string(*plain);
    }
  } else {
    row.statement = audit_undecryptable_text();
  }
  // With a detail in use the record's plain name and reason are ignored, even where the detail
  // leaves its own out; the row then shows null.
  if (!detail) {
    row.conn_name = camel_or_snake(record.conn_name, record.conn_name_snake);
    row.reason = std::move(record.reason);
  }
  // The plain facts are filled in first because the step below compares the sealed ones against
  // them before replacing them.
  row.at = std::move(record.at);
  row.member_email = camel_or_snake(record.member_email, record.member_email_snake);
  row.env_name = camel_or_snake(record.env_name, record.env_name_snake);
  row.env_id = camel_or_snake(record.env_id, record.env_id_snake);
  row.source = std::move(record.source);
  row.result = std::move(record.result);
  row.rows = std::move(record.rows);
  row.kind = std::move(record.kind);
  // A detail sealed with its record's facts: those are what the row shows.
  // An older detail holds none, and the record's plain facts stand.
  if (detail && detail->seq) {
    // An empty array says the facts were compared and agree; rows without a numbered detail don't
    // get one.
    row.differs = Json::array();
    Json* cells[] = {&row.at,     &row.member_email, &row.env_name, &row.env_id,
                     &row.source, &row.result,       &row.rows,     &row.kind};
    for (std::size_t i = 0; i < std::size(kFacts); ++i) {
      std::optional<Json>& fact = detail->facts[i];
      if (!fact) continue;
      // Compared before the move. With a plain "rows" of 3 and a sealed 30, "rows" is named in
      // `differs` and the row shows 30. A fact the detail leaves out is neither compared nor
      // named.
      if (*fact != *cells[i]) row.differs.push_back(kFacts[i]);
      *cells[i] = std::move(*fact);
    }
    // These three come from the sealed detail alone. A row without them has no number, so it takes
    // no part in device ordering or gaps.
    row.member_id = taken(detail->member_id);
    row.device_id = taken(detail->device_id);
    row.seq = taken(detail->seq);
  }
  return row;
}

namespace {

// A number the parser reads as an integer that fits a signed 64-bit value:
// digits, with a minus sign or without, and nothing else.
std::optional<std::int64_t> int64_of(const AuditCell& cell) {
  // A quoted number is a text cell and is refused, as the Json overload refuses a string.
  if (cell.kind != AuditCell::Kind::json) return std::nullopt;
  const std::string_view v = cell.view;
  const std::size_t digits = !v.empty() && v[0] == '-' ? 1 : 0;
  // An empty view and a lone "-" have no digits and are refused here; the character test rejects
  // 3.0 and 1e3.
  if (v.size() == digits || v.find_first_not_of("0123456789", digits) != std::string_view::npos)
    return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Digits too many for 64 bits come back as an out-of-range error and give none rather than a
  // clipped value.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view text_of(const AuditCell& cell) { return cell.is_text() ? cell.view : ""; }

// The camelCase cell unless missing or null, else its snake_case twin.
const AuditCell& camel_or_snake(const AuditCell& camel, const AuditCell& snake) {
  return camel.kind == AuditCell::Kind::absent || camel.kind == AuditCell::Kind::null ? snake
                                                                                      : camel;
}

// The members of an opened detail that an exported row reads, as Detail
// holds them.
struct DetailText {
  // signingKey and keyTags have no cell because the export row carries no signature mark.
  AuditCell s, c, r, d, a, seq, member_id, device_id;
  AuditCell facts[std::size(kFacts)];
};

// The cells hold views into `plain` and `unescaped`, so both must outlive them. On false, `out`
// may be partly filled and is not to be used.
bool read_detail_text(std::string_view plain, DetailText& out, std::deque<std::string>& unescaped) {
  JsonScan scan(plain);
  if (scan.peek() != '{') return false;
  std::string scratch;
  const bool read = scan.object([&](std::string_view key) {
    AuditCell* cell = detail_member(out, key);
    if (!cell) return scan.skip();
    return read_cell(scan, *cell, scratch, unescaped);
  });
  return read && scan.finish();
}

// A null cell counts as present, so a sealed null replaces a plain value, as it does in the
// listing.
bool present(const AuditCell& cell) { return cell.kind != AuditCell::Kind::absent; }

}  // namespace

AuditTextRow open_audit_text(AuditKeys& keys, const AuditRecordText& record, std::string& plain,
                             AuditPageText& page, std::string_view undecryptable) {
  // The row owns no text: its cells point into the page's text and store, `plain` and
  // `undecryptable`. Each row that is kept needs a `plain` of its own, left unchanged and unmoved
  // for as long as the row is used.
  AuditTextRow row;
  const std::string_view id = text_of(record.id);
  const std::int64_t epoch =
      int64_of(record.team_epoch).value_or(int64_of(record.team_epoch_snake).value_or(0));
  // The camelCase text first, else its twin's.
  const std::string_view sealed =
      record.stmt_sealed.is_text() ? record.stmt_sealed.view : text_of(record.stmt_sealed_snake);
  auto opened = keys.open(epoch, sealed, id);
  DetailText detail;
  bool has_detail = false;
  if (opened && is_valid_utf8(*opened)) {
    // Copied out of the keys' buffers, which the next record's opening reuses, while this row may
    // still be waiting to be sorted with its page.
    plain.assign(*opened);
    has_detail = read_detail_text(plain, detail, page.unescaped) && present(detail.s);
    if (has_detail) {
      row.statement = detail.s.is_text() ? detail.s : AuditCell{AuditCell::Kind::text, ""};
      row.conn_name = detail.c;
      row.reason = detail.r;
      row.screen = detail.d;
      row.approved_on = detail.a;
    } else {
      row.statement = AuditCell{AuditCell::Kind::text, plain};
    }
  } else {
    row.statement = AuditCell{AuditCell::Kind::text, undecryptable};
  }
  if (!has_detail) {
    row.conn_name = camel_or_snake(record.conn_name, record.conn_name_snake);
    row.reason = record.reason;
  }
  row.at = record.at;
  row.member_email = camel_or_snake(record.member_email, record.member_email_snake);
  row.env_name = camel_or_snake(record.env_name, record.env_name_snake);
  row.env_id = camel_or_snake(record.env_id, record.env_id_snake);
  row.source = record.source;
  row.result = record.result;
  row.rows = record.rows;
  row.kind = record.kind;
  // A detail sealed with its record's facts: those are what the row shows.
  if (has_detail && present(detail.seq)) {
    AuditCell* cells[] = {&row.at,     &row.member_email, &row.env_name, &row.env_id,
                          &row.source, &row.result,       &row.rows,     &row.kind};
    // The sealed facts replace the plain ones as in open_audit_fields, but no differences are
    // recorded.
    for (std::size_t i = 0; i < std::size(kFacts); ++i)
      if (present(detail.facts[i])) *cells[i] = detail.facts[i];
    row.member_id = detail.member_id;
    row.device_id = detail.device_id;
    row.seq = detail.seq;
  }
  return row;
}

std::optional<std::int64_t> AuditTextRow::number() const {
  // Same rule as AuditRow::number, so that both kinds of row are ordered and checked for gaps
  // alike.
  if (!device_id.is_text()) return std::nullopt;
  auto n = int64_of(seq);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

bool audit_row_kept(const AuditRow& row, std::string_view text_filter) {
  // A plain substring search, so case matters. The values are those the row shows, after opening.
  return text_filter.empty() || contains_text(row.statement, text_filter) ||
         contains_text(row.conn_name, text_filter);
}

bool audit_row_kept(const AuditTextRow& row, std::string_view text_filter) {
  const auto has = [&](const AuditCell& c) {
    return c.is_text() && c.view.find(text_filter) != std::string_view::npos;
  };
  return text_filter.empty() || has(row.statement) || has(row.conn_name);
}

Json audit_row_json(AuditRow r) {
  // Every key is written, with null where the row has no value, so a reader finds the same members
  // in each row.
  Json row = Json::object();
  row["id"] = std::move(r.id);
  row["at"] = std::move(r.at);
  row["memberEmail"] = std::move(r.member_email);
  row["envName"] = std::move(r.env_name);
  row["envId"] = std::move(r.env_id);
  row["connName"] = std::move(r.conn_name);
  row["source"] = std::move(r.source);
  row["result"] = std::move(r.result);
  row["reason"] = std::move(r.reason);
  row["rows"] = std::move(r.rows);
  row["statement"] = std::move(r.statement);
  row["kind"] = std::move(r.kind);
  row["screen"] = std::move(r.screen);
  row["approvedOn"] = std::move(r.approved_on);
  row["memberId"] = std::move(r.member_id);
  row["deviceId"] = std::move(r.device_id);
  row["seq"] = std::move(r.seq);
  row["differs"] = std::move(r.differs);
  row["signature"] = std::move(r.signature);
  return row;
}

std::optional<Json> read_audit_record(AuditKeys& keys, Json record, std::string_view text_filter) {
  // A record read alone gets neither the page's ordering nor its gaps, and an "unsigned" mark
  // stays as it is: those steps need the other rows.
  AuditRow row = open_audit_record(keys, record);
  if (!audit_row_kept(row, text_filter)) return std::nullopt;
  return audit_row_json(std::move(row));
}

namespace {

// A time that isn't text compares as empty, which puts the row after all that have one. Times are
// compared as text, not parsed.
std::string_view sealed_at(const AuditRow& row) { return text_of(row.at); }
std::string_view sealed_at(const AuditTextRow& row) { return text_of(row.at); }
// Reads the id as a string unchecked, so it is to be called just for rows whose number() gave a
// value.
std::string_view device_of(const AuditRow& row) {
  return row.device_id.get_ref<const std::string&>();
}
std::string_view device_of(const AuditTextRow& row) { return row.device_id.view; }

// Two passes: by sealed time, then by number within each device. If a device's rows stand at
// places 0, 2 and 3 with numbers 5, 7 and 6, they end as 7, 6 and 5 at those same places, and the
// row at place 1 stays put.
template <typename Row>
void sealed_order(std::vector<Row>& rows) {
  // The cloud answers newest first by its own copy of the time; a stable
  // sort keeps its order wherever the seal agrees, and a page already in
  // that order (the usual one) is left as it is rather than moved through.
  const auto newer = [](const Row& a, const Row& b) { return sealed_at(a) > sealed_at(b); };
  if (!std::is_sorted(rows.begin(), rows.end(), newer))
    std::stable_sort(rows.begin(), rows.end(), newer);
  // A device numbers its records as it makes them, whatever its clock says:
  // its rows take the places they hold, in the order of their numbers.
  std::map<std::string, std::vector<std::size_t>, std::less<>> places;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].number()) places[std::string(device_of(rows[i]))].push_back(i);
  for (const auto& [device, at] : places) {
    if (at.size() < 2) continue;
    std::vector<Row> own;
    own.reserve(at.size());
    // All of the device's rows are moved out before any is put back, so no place is overwritten
    // while its row is still needed.
    for (std::size_t i : at) own.push_back(std::move(rows[i]));
    std::stable_sort(own.begin(), own.end(),
                     [](const Row& a, const Row& b) { return *a.number() > *b.number(); });
    for (std::size_t k = 0; k < at.size(); ++k) rows[at[k]] = std::move(own[k]);
  }
}

}  // namespace

void put_in_sealed_order(std::vector<AuditRow>& rows) { sealed_order(rows); }
void put_in_sealed_order(std::vector<AuditTextRow>& rows) { sealed_order(rows); }

// Example: a device with valid records 10 and 12 and unsigned ones 8, 11 and 13. The lowest valid
// number is 10, so 8 stays "unsigned" while 11 and 13 become "invalid": a device that has begun to
// sign is expected to go on. Only the rows passed in count.
void mark_unsigned_after_signed(std::vector<AuditRow>& rows) {
  std::map<std::string, std::int64_t> lowest_signed;
  for (const AuditRow& row : rows) {
    const auto n = row.number();
    if (!n || row.signature != "valid") continue;
    auto [it, first] = lowest_signed.try_emplace(row.device_id.get<std::string>(), *n);
    if (!first) it->second = std::min(it->second, *n);
  }
  // A second pass, because the lowest signed number is known once every row has been seen. Rows
  // with any other mark are left alone.
  for (AuditRow& row : rows) {
    const auto n = row.number();
    if (!n || row.signature != "unsigned") continue;
    auto it = lowest_signed.find(row.device_id.get<std::string>());
    if (it != lowest_signed.end() && *n > it->second) row.signature = "invalid";
  }
}

Json audit_gap_json(const AuditGap& gap) {
  Json out = Json::object();
  out["deviceId"] = gap.device_id;
  out["memberId"] = gap.member_id;
  out["memberEmail"] = gap.member_email;
  // Both ends are themselves missing numbers: first 6 and last 8 means 6, 7 and 8.
  out["first"] = gap.first;
  out["last"] = gap.last;
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> AuditGaps::missing(std::string_view device,
                                                                        std::int64_t seq) {
  // Expects a device's numbers from high to low. After 9, a 5 gives the gap 6 to 8, then 4 gives
  // none, and a late 7 changes nothing. A device's first number opens no gap, so nothing is said
  // about records above it.
  auto it = lowest_.find(device);
  if (it == lowest_.end()) {
    lowest_.emplace(std::string(device), seq);
    return std::nullopt;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> gap;
  // A number at or above the lowest seen is a record answered twice or
  // out of its page; it neither opens nor closes a gap.
  if (seq < it->second - 1) gap.emplace(seq + 1, it->second - 1);
  // Taking the minimum keeps a repeated or late number from raising the mark, which would report
  // the same gap again.
  it->second = std::min(it->second, seq);
  return gap;
}

// Rows are to come in the order put_in_sealed_order leaves them; numbers out of order would show
// gaps that later rows fill.
std::optional<AuditGap> AuditGaps::next(const AuditRow& row) {
  const auto seq = row.number();
  if (!seq) return std::nullopt;
  const std::string& device = row.device_id.get_ref<const std::string&>();
  const auto gap = missing(device, *seq);
  if (!gap) return std::nullopt;
  // The member named is that of the row just below the gap, the next older record found from the
  // same device.
  return AuditGap{device, row.member_id, row.member_email, gap->first, gap->second};
}

std::optional<AuditGap> AuditGaps::next(const AuditTextRow& row) {
  const auto seq = row.number();
  if (!seq) return std::nullopt;
  const auto gap = missing(row.device_id.view, *seq);
  if (!gap) return std::nullopt;
  // The text is copied into the gap, so it can outlive the page its row points into.
  return AuditGap{std::string(row.device_id.view), row.member_id.value(), row.member_email.value(),
                  gap->first, gap->second};
}

bool audit_gaps_checkable(const Json& filter) {
  // These filters leave out records from the middle of a device's run: with a kind set, 4 and 6
  // may be answered because 5 is of another kind, which would look like a loss. Empty or non-text
  // values don't count, just as audit_query doesn't send them.
  for (const char* key : {"envId", "source", "result", "kind"}) {
    const Json* v = member(filter, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

Result<std::string> require_audit_reader(const CorePtr& core, const Ctx& ctx, bool exporting) {
  auto ws = current_workspace(core->spaces, ctx);
  // Success hands back the workspace's id, so the caller needn't look the workspace up again to
  // build its request.
  if (ws->team && ws->me.is_admin) return ws->id;
  // The personal workspace's only member is its Admin: what it lacks is
  // the log itself, which only a team's cloud keeps.
  if (!ws->team)
    return fail(RpcError::msg(
        ErrorCode::bad_request,
        tr("个人工作区没有审计记录：审计记录只在团队工作区里保存",
           "The personal workspace keeps no audit log: only team workspaces have one")));
  // `exporting` changes the wording alone; the right needed is the same.
  if (exporting)
    return fail(RpcError::msg(ErrorCode::forbidden, tr("只有 Admin 可以导出审计记录",
                                                       "Only Admins can export the audit log")));
  return fail(RpcError::msg(ErrorCode::forbidden, tr("只有 Admin 可以查看审计记录",
                                                     "Only Admins can read the audit log")));
}

std::string audit_page_path(std::string_view ws_id, const Json& filter) {
  // An empty filter still gives a full query, ending in "/audit?limit=100".
  std::string path = workspace_path(ws_id);
  path += "/audit?";
  path += audit_query(filter);
  return path;
}

// The keys and the cloud are shared pointers taken by value, so this coroutine keeps both alive
// while it waits for the answer.
Task<Result<AuditPage>> audit_page(std::shared_ptr<AuditKeys> keys,
                                   std::shared_ptr<TeamCloud> cloud, Json filter) {
  std::string path = audit_page_path(keys->workspace(), filter);
  std::string method = "GET";
  auto answer = co_await cloud->call(std::move(method), std::move(path), std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  AuditPage page;
  const Json* more = member(*answer, "more");
  page.more = more && more->is_boolean() && more->get<bool>();
  const Json* text = member(filter, "text");
  const std::string needle = text && text->is_string() ? text->get<std::string>() : "";
  Json* records =
      answer->is_object() && answer->contains("records") ? &(*answer)["records"] : nullptr;
  // An answer without a list of records is an empty page, not an error, and keeps the `more` read
  // above.
  if (!records || !records->is_array()) co_return page;
  std::vector<AuditRow> opened;
  opened.reserve(records->size());
  for (Json& r : *records) {
    ++page.records;
    const Json* at = member(r, "at");
    // Taken from the record's plain time and in the cloud's order, so it must happen before the
    // record is emptied below and before the rows are sorted. If the last record has no text time,
    // last_at is empty rather than the previous record's.
    page.last_at = at && at->is_string() ? at->get<std::string>() : std::string();
    page.last_id = text_at(r, "id");
    // The record's members move into its row.
    opened.push_back(open_audit_record(*keys, r));
  }
  // Sorting goes first, because the gap search relies on each device's numbers falling from row to
  // row.
  put_in_sealed_order(opened);
  mark_unsigned_after_signed(opened);
  // Gaps are sought among every record the cloud answered, the ones the
  // text filter then leaves out included.
  if (audit_gaps_checkable(filter)) {
    // An empty array means the page was checked and nothing is missing; under a filter that
    // prevents the check, no array is set.
    page.missing = Json::array();
    // Made anew for each page, so numbers missing between two pages are not reported here.
    AuditGaps gaps;
    for (const AuditRow& row : opened)
      if (auto gap = gaps.next(row)) page.missing.push_back(audit_gap_json(*gap));
  }
  // The text filter comes last, so a page can hold few rows or none while `records` counts all the
  // cloud answered and `more` is true.
  page.rows.reserve(opened.size());
  for (AuditRow& row : opened)
    if (audit_row_kept(row, needle)) page.rows.push_back(audit_row_json(std::move(row)));
  co_return page;
}

Task<Result<Json>> team_audit_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                   Json filter) {
  bool team = false;
  {
    // Held in a block of its own, so the workspace is let go before require_audit_reader looks it
    // up again and before the wait for the cloud.
    auto ws = current_workspace(core->spaces, ctx);
    team = ws->team;
  }
  // A personal workspace gets an empty listing here, not the error require_audit_reader would give
  // it.
  if (!team) co_return Json{{"records", Json::array()}, {"more", false}};
  auto ws_id = require_audit_reader(core, ctx, false);
  if (!ws_id) co_return fail(std::move(ws_id.error()));
  // Anything but an object is read as no filter, which asks for the default page.
  if (!filter.is_object()) filter = Json::object();
  auto keys = std::make_shared<AuditKeys>(*core, *ws_id);
  {
    auto ws = current_workspace(core->spaces, ctx);
    // Must come before audit_page, which marks each record's signature as it opens it.
    keys->check_signatures(*ws);
  }
  auto page = co_await audit_page(keys, cloud, filter);
  if (!page) co_return fail(std::move(page.error()));
  Json rows = Json::array();
  for (auto& r : page->rows) rows.push_back(std::move(r));
  Json out = Json::object();
  out["records"] = std::move(rows);
  out["more"] = page->more;
  // Passed on as audit_page left it, so the reader can tell a checked page from one whose filter
  // ruled the check out.
  out["missing"] = std::move(page->missing);
  co_return out;
}

Task<Result<Json>> team_audit(CorePtr core, Ctx ctx, Json filter) {
  // Fetched in a statement of its own, since `core` is moved away in the call below and the order
  // in which arguments are evaluated isn't fixed.
  auto cloud = account_cloud(core);
  co_return co_await team_audit_with(std::move(core), std::move(ctx), std::move(cloud),
                                     std::move(filter));
}

}  // namespace rz
