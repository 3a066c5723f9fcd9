// The audit export: the listing's rows, page after page, as one CSV file.
//
// Each page is written as it arrives, so memory stays flat in the length
// of the log; the file is written under a temporary name and renamed into
// place, so an export that fails (a page the cloud refuses, a full disk)
// leaves no file behind. Paging follows the cloud's own cursor (the last
// record it answered, whether or not the text filter kept it) for as long
// as it reports more, up to the cap; an export that stops at the cap says
// so in its answer. Each page is put in the order its seals give, and a gap
// in a device's numbers, across pages too, becomes a row of its own where
// the lost records would stand, with "missing" as its result.
#include <limits>

#include "base/json_scan.h"
#include "base/lang.h"
#include "core/browse/export_file.h"
#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/team/cloud.h"

namespace rz {

namespace {

void write_header(std::string& out) {
  const std::pair<const char*, const char*> names[] = {
      {"时间", "Time"},   {"成员", "Member"},    {"环境", "Environment"}, {"连接", "Connection"},
      {"来源", "Source"}, {"结果", "Result"},    {"原因", "Reason"},      {"行数", "Rows"},
      {"类型", "Kind"},   {"语句", "Statement"}, {"平板", "Tablet"},      {"批准于", "Approved on"},
  };
  bool first = true;
  for (const auto& [zh, en] : names) {
    if (!first) out += ',';
    first = false;
    csv_text_field(tr(zh, en), out);
  }
  out += '\n';
}

// A cell as csv_cell writes its value: a string quoted where it must be,
// a number or a truth as its JSON text, anything else as its JSON text
// quoted.
void write_cell(const AuditCell& cell, std::string& out) {
  if (cell.kind == AuditCell::Kind::text) {
    csv_text_field(cell.view, out);
    return;
  }
  if (cell.kind != AuditCell::Kind::json) return;
  // A truth, or an integer the parser reads as one, is written as it is;
  // any other number is written as the parser's value writes it.
  const std::string_view v = cell.view;
  if (v == "true" || v == "false" ||
      (!v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos)) {
    out.append(v);
    return;
  }
  csv_cell(cell.value(), out);
}

// The screen's name, when the cell is an object whose name is a string.
void write_screen_name(const AuditCell& screen, std::string& out) {
  if (screen.kind != AuditCell::Kind::json || !screen.view.starts_with('{')) return;
  JsonScan scan(screen.view);
  std::string_view name;
  std::string scratch;
  bool named = false;
  // A name given twice counts as its last; one unescaped stays in
  // `scratch`, which nothing else reads into.
  const bool read = scan.object([&](std::string_view key) {
    if (key != "name") return scan.skip();
    named = scan.peek() == '"';
    if (!named) return scan.skip();
    return scan.string(name, scratch);
  });
  if (read && named) csv_text_field(name, out);
}

void write_row(const AuditTextRow& row, std::string& out) {
  for (const AuditCell* cell :
       {&row.at, &row.member_email, &row.env_name, &row.conn_name, &row.source, &row.result,
        &row.reason, &row.rows, &row.kind, &row.statement}) {
    if (cell != &row.at) out += ',';
    write_cell(*cell, out);
  }
  out += ',';
  write_screen_name(row.screen, out);
  out += ',';
  write_screen_name(row.approved_on, out);
  out += '\n';
}

// The row standing for records the log lost: who and which numbers, in
// the Member and Statement cells.
void write_gap(const AuditGap& gap, std::string& out) {
  const std::string first = std::to_string(gap.first), last = std::to_string(gap.last);
  const std::string& device = gap.device_id;
  const std::string said =
      gap.first == gap.last
          ? tr("（日志里缺少设备 " + device + " 的第 " + first + " 条记录）",
               "(missing from the log: record " + first + " of device " + device + ")")
          : tr("（日志里缺少设备 " + device + " 的第 " + first + " 至 " + last + " 条记录）",
               "(missing from the log: records " + first + " to " + last + " of device " + device +
                   ")");
  out += ',';
  csv_cell(gap.member_email, out);
  out += ",,,,missing,,,,";
  csv_text_field(said, out);
  out += ",,\n";
}

Task<Result<std::string>> fetch_page(std::shared_ptr<TeamCloud> cloud, std::string path) {
  std::string method = "GET";
  co_return co_await cloud->call_text(std::move(method), std::move(path), std::nullopt);
}

// The cause of a file error, without the path it names.
std::string cause_of(const RpcError& e) {
  auto colon = e.message.rfind(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

}  // namespace

Task<Result<Json>> audit_export_csv_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                         Json filter, std::string path) {
  auto ws_id = require_audit_reader(core, ctx, true);
  if (!ws_id) co_return fail(std::move(ws_id.error()));
  Json working = filter.is_object() ? filter : Json::object();
  working["limit"] = 500;

  auto file = AtomicFile::create(path, export_journal(core->data_dir));
  if (!file) {
    const std::string cause = cause_of(file.error());
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("无法写入 " + path + "：" + cause,
                                                            "Can't write " + path + ": " + cause)));
  }
  std::string out;
  write_header(out);

  const Json* text = working.contains("text") ? &working["text"] : nullptr;
  const std::string needle = text && text->is_string() ? text->get<std::string>() : "";

  std::size_t rows = 0;
  bool truncated = false;
  const bool checkable = audit_gaps_checkable(working);
  AuditGaps gaps;
  std::int64_t missing = 0;
  std::optional<std::pair<std::string, std::string>> cursor;
  AuditKeys keys(*core, *ws_id);
  const std::string undecryptable = audit_undecryptable_text();
  // The page, each record's opened detail and the rows are read into
  // buffers kept from page to page.
  AuditPageText page;
  std::vector<std::string> plains;
  std::vector<AuditTextRow> opened;
  for (;;) {
    auto body = co_await fetch_page(cloud, audit_page_path(*ws_id, working));
    if (!body) co_return fail(std::move(body.error()));
    // The page is read from its text in place, which is kept until its
    // rows are written; an answer that is no JSON lists nothing.
    (void)read_audit_page_text(*body, page);
    const bool more = page.more && page.listed && !page.records.empty();
    std::pair<std::string, std::string> next;
    if (page.listed) {
      if (!page.records.empty()) {
        const AuditRecordText& last = page.records.back();
        next = {last.at.is_text() ? std::string(last.at.view) : std::string(),
                last.id.is_text() ? std::string(last.id.view) : std::string()};
      }
      // Each record's row views its detail, opened into a buffer of its
      // own; the page is written in the order of its seals.
      if (plains.size() < page.records.size()) plains.resize(page.records.size());
      opened.clear();
      for (std::size_t i = 0; i < page.records.size(); ++i)
        opened.push_back(open_audit_text(keys, page.records[i], plains[i], page, undecryptable));
      put_in_sealed_order(opened);
      for (const AuditTextRow& row : opened) {
        if (checkable) {
          if (auto gap = gaps.next(row)) {
            write_gap(*gap, out);
            // A forged number can be as large as it likes; the sum stops at
            // the most it can say.
            const std::int64_t lost = gap->last - gap->first + 1;
            missing = lost > std::numeric_limits<std::int64_t>::max() - missing
                          ? std::numeric_limits<std::int64_t>::max()
                          : missing + lost;
          }
        }
        if (audit_row_kept(row, needle)) {
          write_row(row, out);
          ++rows;
        }
      }
    }
    if (auto w = file->write(out); !w) co_return fail(std::move(w.error()));
    out.clear();
    if (!more) break;
    if (rows >= kAuditExportCap) {
      truncated = true;
      break;
    }
    // A cloud that answers the same page again would keep the export going
    // for ever: stop, and say that the file is not the whole log.
    if (cursor == next) {
      truncated = true;
      break;
    }
    cursor = next;
    working["before"] = next.first;
    working["beforeId"] = next.second;
  }
  if (auto c = file->commit(); !c) co_return fail(io_error_to_rpc(c.error().message));
  Json answer = Json::object();
  answer["rows"] = static_cast<std::uint64_t>(rows);
  answer["path"] = path;
  answer["truncated"] = truncated;
  answer["missing"] = checkable ? Json(missing) : Json(nullptr);
  co_return answer;
}

Task<Result<Json>> audit_export_csv(CorePtr core, Ctx ctx, Json filter, std::string path) {
  auto cloud = account_cloud(core);
  co_return co_await audit_export_csv_with(std::move(core), std::move(ctx), std::move(cloud),
                                           std::move(filter), std::move(path));
}

}  // namespace rz
