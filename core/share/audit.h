// The team audit trail: the sealed records of runs on shared connections,
// their queue and upload, and the listing and CSV export of the trail.
//
// A record's sensitive part (the redacted statement, the connection's name,
// the reason, the screens involved) travels sealed with the newest team key
// under the audit context, the audit label followed by the record's id; the
// cloud keeps the record and answers it back, and any device holding the
// team key of the record's epoch opens it again.
//
// The sealed detail also carries the record's own facts under the record's
// names (`at`, `envId`, `envName`, `source`, `result`, `rows`, `kind`), who
// ran it (`memberId`, `memberEmail`), the device it ran on (`deviceId`) and
// that device's number for it (`seq`: 1 for the device's first record in
// the workspace, one more for each next one). The plain copies stay on the
// record for the cloud to filter and page by; a reader shows the sealed
// ones, puts each device's records in the order of their numbers, and
// reports the numbers missing between them: records the log lost.
//
// Each record is also signed by the device that wrote it, with its own
// Ed25519 key (core/team/device.h): the detail's text ends in "sig", the
// signature of the bytes before it (seal::audit_signature_message), and
// carries the device's signing key ("signingKey") with its word for it to
// each Admin device it holds as verified ("keyTags": device id -> tag, which
// only the two devices can make). A reader counts the signature only under
// the key of a device verified here as one of the member's the record
// names: this computer's own, one an Admin's vouch names, or one that
// device's tag told this device (kept, and named in this Admin's next
// vouch). The team key, which every member holds, proves no author.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"
#include "seal/sym.h"

namespace rz {

class TeamCloud;

// The sealing context of the detail of the audit record `record_id`.
std::string audit_context(std::string_view record_id);

// --- Upload -------------------------------------------------------------

struct AuditPass {
  std::size_t posted = 0;   // records that reached the cloud
  std::size_t dropped = 0;  // records deleted without delivery (refused for good, unreadable)
  // Workspaces whose upload failed for a passing reason; the next pass
  // leaves them out so the others go first.
  std::set<std::string> failed;
};

// One pass: at most `limit` of the oldest queued records, leaving out the
// workspaces in `resting`, posted grouped by workspace in ascending id
// order. A group the cloud accepted is deleted; a workspace the cloud
// refuses (forbidden, not_found) has its records deleted; a group refused
// as a bad request is posted again record by record so that only the bad
// ones are dropped; any other failure keeps the group queued and the pass
// goes on with the next workspace, except for a signed-out account or a
// network failure, which end the pass.
Task<AuditPass> audit_upload_pass(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                  std::set<std::string> resting, std::size_t limit = 200);

inline constexpr std::chrono::seconds kAuditUploadPeriod{5};

// The background task: a pass every `period` while an account is signed
// in; it ends with the core.
Task<void> audit_uploader(std::weak_ptr<Core> core, std::chrono::steady_clock::duration period);

// --- Listing ------------------------------------------------------------

// The query of a listing filter (without the leading "?").
std::string audit_query(const Json& filter);

// The check of records' signatures against the devices of the workspace
// `ws` as this computer verifies them; made once per listing or export.
class AuditSignatureCheck;

// The team keys of one workspace by epoch, each read from the key store
// once for the length of a listing or an export.
class AuditKeys {
 public:
  AuditKeys(const Core& core, std::string ws_id);
  ~AuditKeys();
  // Rows opened from here on say whether their signature checks, against
  // the devices of `ws` (the workspace as this computer holds it).
  void check_signatures(const Workspace& ws);
  // The mark of an opened detail (see AuditRow::signature).
  Json signature_mark(std::string_view record_id, std::string_view plain, const Json& member_id,
                      const Json& device_id, const Json& signing_key, const Json& key_tags);
  const seal::SecretBytes* key(std::int64_t epoch);
  const std::string& workspace() const { return ws_id_; }
  // Opens one record's sealed detail (base64 text) with the key of its
  // epoch for the record `id`, into buffers kept for the next record: the
  // opened text lives until the next open. None when the key is not held
  // here or the detail does not open.
  std::optional<std::string_view> open(std::int64_t epoch, std::string_view sealed,
                                       std::string_view id);

 private:
  const Core& core_;
  std::string ws_id_;
  std::map<std::int64_t, std::optional<seal::SecretBytes>> keys_;
  std::vector<std::uint8_t> sealed_;
  std::string context_;
  seal::SymOpener opener_;
  std::unique_ptr<AuditSignatureCheck> signatures_;
};

// One opened record's cells, before they become a listing row.
struct AuditRow {
  std::string id;
  Json at, member_email, env_name, env_id, conn_name, source, result, reason, rows, statement, kind,
      screen = nullptr, approved_on = nullptr;
  // From the seal; null for a record that carries none (made by an older
  // version) or whose detail does not open here.
  Json member_id = nullptr, device_id = nullptr, seq = nullptr;
  // The members whose plain copy on the record is not what the seal says
  // (the sealed value is the one shown); null when nothing sealed was there
  // to check them against.
  Json differs = nullptr;
  // Whether the device that wrote the record signed it: "valid" (the
  // signature checks under the key of a device verified here as one of the
  // member's it names), "invalid" (it does not, or there is no such
  // device, or it is unsigned but numbered above a signed record of its
  // device), "unsigned" (a record written before records were signed);
  // null when the detail does not open here.
  Json signature = nullptr;

  // The device's number for the record, when the seal gives both.
  std::optional<std::int64_t> number() const;
};

// The members of a cloud record that its row is made of, each the value
// the record gives (null when missing), under both spellings where the
// cloud has used two.
struct AuditRecordFields {
  Json id, at, team_epoch, team_epoch_snake, stmt_sealed, stmt_sealed_snake, conn_name,
      conn_name_snake, reason, member_email, member_email_snake, env_name, env_name_snake, env_id,
      env_id_snake, source, result, rows, kind;
};
// The fields moved out of a record (all null for one that is no object).
AuditRecordFields audit_record_fields(Json& record);
// Opens one record from its fields.
AuditRow open_audit_fields(AuditKeys& keys, AuditRecordFields fields);
// Opens one record, moving its members out.
AuditRow open_audit_record(AuditKeys& keys, Json& record);

// The statement a row shows for a record whose team key this device lacks.
std::string audit_undecryptable_text();

// One member's value as a JSON text gives it, read in place: a string
// (unescaped), or the text of any other value as it stands. A view, into
// the text read or into a store of the strings that had to be unescaped.
struct AuditCell {
  enum class Kind : std::uint8_t { absent, null, text, json };
  Kind kind = Kind::absent;
  std::string_view view;

  bool is_text() const { return kind == Kind::text; }
  // The value parse_json gives the member (null when it is missing).
  Json value() const;
};

// The members of a cloud record that an exported row is made of, as
// AuditRecordFields holds them, read from the page's text in place.
struct AuditRecordText {
  AuditCell id, at, team_epoch, team_epoch_snake, stmt_sealed, stmt_sealed_snake, conn_name,
      conn_name_snake, reason, member_email, member_email_snake, env_name, env_name_snake, env_id,
      env_id_snake, source, result, rows, kind;
};

// One listing page read from the cloud's answer text without building its
// tree: the members of each record, and whether the cloud holds more.
// `listed` is false when the answer has no "records" array. The cells view
// the text read and `unescaped`, which the rows opened from them view too.
struct AuditPageText {
  std::vector<AuditRecordText> records;
  bool listed = false;
  bool more = false;
  std::deque<std::string> unescaped;
};
// Reads a page into `page`, whose buffers are reused; false (nothing
// listed) when the text is no JSON at all.
bool read_audit_page_text(std::string_view text, AuditPageText& page);

// One opened record's cells as the file shows them, as AuditRow holds
// them, without the tree: views into the page's text and store, into the
// record's opened detail and into the text of a record that does not open.
struct AuditTextRow {
  AuditCell at, member_email, env_name, env_id, conn_name, source, result, reason, rows, statement,
      kind, screen, approved_on, member_id, device_id, seq;

  std::optional<std::int64_t> number() const;
};
// Opens one record of a page read from its text: its detail is copied
// into `plain`, which the row views and which must outlive it; strings of
// the detail with an escape go to `page.unescaped`; a record that does not
// open shows `undecryptable`.
AuditTextRow open_audit_text(AuditKeys& keys, const AuditRecordText& record, std::string& plain,
                             AuditPageText& page, std::string_view undecryptable);

// Whether the local text filter keeps the row: the statement or else the
// connection's name contains the text; an empty text keeps every row.
bool audit_row_kept(const AuditRow& row, std::string_view text_filter);
bool audit_row_kept(const AuditTextRow& row, std::string_view text_filter);
// The listing row of an opened record, members in the listing's order.
Json audit_row_json(AuditRow row);

// One opened row; none when the text filter leaves it out.
std::optional<Json> read_audit_record(AuditKeys& keys, Json record, std::string_view text_filter);

// Puts one page of rows into the order their seals give: newest first by
// the sealed time, and each device's records by their numbers, in the
// places that device's rows take. Rows that carry no seal keep their time.
void put_in_sealed_order(std::vector<AuditRow>& rows);
void put_in_sealed_order(std::vector<AuditTextRow>& rows);

// A device signs every record from the version that signs them on, so an
// unsigned record numbered above a record of the same device whose
// signature checks was not written by that device: it is marked invalid.
void mark_unsigned_after_signed(std::vector<AuditRow>& rows);

// Numbers missing from one device's records: `first` to `last`, both
// included.
struct AuditGap {
  std::string device_id;
  Json member_id, member_email;
  std::int64_t first = 0, last = 0;
};
Json audit_gap_json(const AuditGap& gap);

// Follows the devices' numbers through rows in the order of
// put_in_sealed_order, page after page: each row answers the gap between
// it and the same device's previous (newer) row. Nothing can be said
// before a device's newest row or after its oldest one.
class AuditGaps {
 public:
  std::optional<AuditGap> next(const AuditRow& row);
  std::optional<AuditGap> next(const AuditTextRow& row);

 private:
  // The numbers missing between `seq` and the device's lowest so far.
  std::optional<std::pair<std::int64_t, std::int64_t>> missing(std::string_view device,
                                                               std::int64_t seq);

  std::map<std::string, std::int64_t, std::less<>> lowest_;
};

// Whether the filter keeps every record of a device between two of its
// records, so that a number missing there is a record the log lost. A
// filter by environment, source, result or kind leaves records out by
// design; by member, time and paging it does not.
bool audit_gaps_checkable(const Json& filter);

// The cloud path of one listing page of workspace `ws_id`.
std::string audit_page_path(std::string_view ws_id, const Json& filter);

// One page of the cloud's answer: the rows kept, whether the cloud holds
// more, and the paging cursor of the page's last record (kept or not).
struct AuditPage {
  std::vector<Json> rows;
  bool more = false;
  std::optional<std::string> last_at;
  std::optional<std::string> last_id;
  std::size_t records = 0;  // records the cloud answered, before the text filter
  // The gaps found among the page's records (audit_gap_json each), newest
  // first; null when the filter leaves no gap to see.
  Json missing = nullptr;
};

// Fails with forbidden unless the call's workspace is a team workspace in
// which this member is an Admin; `exporting` picks the refusal's text.
Result<std::string> require_audit_reader(const CorePtr& core, const Ctx& ctx, bool exporting);

Task<Result<AuditPage>> audit_page(std::shared_ptr<AuditKeys> keys,
                                   std::shared_ptr<TeamCloud> cloud, Json filter);

Task<Result<Json>> team_audit_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                   Json filter);

// --- Export -------------------------------------------------------------

// The most rows an export writes; it ends after the page that reaches it.
inline constexpr std::size_t kAuditExportCap = 200000;

Task<Result<Json>> audit_export_csv_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                         Json filter, std::string path);

}  // namespace rz
