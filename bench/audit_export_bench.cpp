// The audit export of 100,000 records to a CSV file: every page fetched,
// every record's sealed detail opened with the team key and written as one
// CSV record.
//
// The cloud is an in-process stand-in that answers each page as the cloud
// client hands it over: the answer's JSON text (pages of 500, newest first,
// the cursor honoured), so that the run measures the export's own work
// rather than a network peer's. The anchor, in the same run: one
// `sqlite3 -csv` process writing the same 100,000 rows (the opened columns)
// from a local table into a file.
//
// Memory: the export streams page by page, so its peak should not grow
// with the length of the log. The peak resident size (VmHWM, reset through
// /proc/self/clear_refs before each export) above the resident size before
// the export is printed for 10,000 and for 100,000 records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/timing.h"
#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/team/cloud.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/sym.h"
#include "tests/support/doubles.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kWs = "w-bench";
constexpr int kRuns = 5;

using bench::median;
using bench::ms_since;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Row {
  std::string id, at, statement, conn, reason;
  int rows;
};

Row row_of(int i) {
  char at[48];
  std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:%02d.%03d+00:00", 1 + (i / 2678400) % 12,
                1 + (i / 86400) % 28, (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000);
  return Row{"r" + std::to_string(1000000 + i),
             at,
             "SELECT id, name, total FROM orders WHERE customer_id = ? AND created_at > ? ORDER BY "
             "created_at DESC LIMIT ?",
             "orders-" + std::to_string(i % 40),
             i % 7 == 0 ? "approved on the tablet" : "",
             i % 500};
}

// Answers the audit listing from records held as the cloud would send them.
class PagedCloud : public TeamCloud {
 public:
  explicit PagedCloud(std::vector<std::string> texts) : texts_(std::move(texts)) {}

  Task<Result<std::string>> call_text(std::string, std::string path, std::optional<Json>) override {
    const auto t = Clock::now();
    std::string page = page_text(path);
    page_ms += ms_since(t);
    co_return page;
  }
  Task<Result<Json>> call(std::string, std::string path, std::optional<Json>) override {
    co_return parse_json(page_text(path)).value_or(Json());
  }

  // Time spent putting the pages' text together, as a network read would
  // hand it over.
  double page_ms = 0;

 private:
  std::string page_text(const std::string& path) const {
    // Records are held newest first; "beforeId" is the index text "r<n>".
    std::size_t start = 0;
    if (auto p = path.find("beforeId=r"); p != std::string::npos) {
      const long id = std::atol(path.c_str() + p + 10);
      start = texts_.size() - static_cast<std::size_t>(id - 1000000);
    }
    std::size_t end = std::min(start + 500, texts_.size());
    std::string page = "{\"records\":[";
    for (std::size_t i = start; i < end; ++i) {
      if (i != start) page += ',';
      page += texts_[i];
    }
    page += "],\"more\":";
    page += end < texts_.size() ? "true}" : "false}";
    return page;
  }

  std::vector<std::string> texts_;
};

std::vector<std::string> cloud_records(int n, const seal::SecretBytes& key) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i) {
    const Row r = row_of(i);
    Json detail = Json::object();
    detail["s"] = r.statement;
    detail["c"] = r.conn;
    detail["r"] = r.reason.empty() ? Json(nullptr) : Json(r.reason);
    const std::string plain = to_text(detail);
    Json rec = Json::object();
    rec["id"] = r.id;
    rec["at"] = r.at;
    rec["envId"] = "e1";
    rec["envName"] = "Prod";
    rec["connId"] = "c1";
    rec["connName"] = nullptr;
    rec["source"] = "agent";
    rec["result"] = "ok";
    rec["reason"] = nullptr;
    rec["rows"] = r.rows;
    rec["kind"] = "read";
    rec["stmtSealed"] = seal::b64_encode_nopad(seal::seal_sym(
        key.fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(r.id))));
    rec["teamEpoch"] = 1;
    rec["memberEmail"] = "ann@example.com";
    out.push_back(to_text(rec));
  }
  return out;
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The same rows, opened, in a local table of a fresh database file.
bool write_anchor_table(const std::string& db, int n) {
  const std::string sql = db + ".sql";
  {
    std::ofstream out(sql);
    out << "CREATE TABLE audit (at TEXT, member TEXT, env TEXT, conn TEXT, source TEXT, result "
           "TEXT, reason TEXT, rows INTEGER, kind TEXT, statement TEXT, tablet TEXT, approved "
           "TEXT);\nBEGIN;\n";
    for (int i = n - 1; i >= 0; --i) {
      const Row r = row_of(i);
      out << "INSERT INTO audit VALUES (" << sql_text(r.at) << ",'ann@example.com','Prod',"
          << sql_text(r.conn) << ",'agent','ok',"
          << (r.reason.empty() ? "NULL" : sql_text(r.reason)) << "," << r.rows << ",'read',"
          << sql_text(r.statement) << ",NULL,NULL);\n";
    }
    out << "COMMIT;\n";
  }
  return bench::run_program({"sqlite3", db, ".read " + sql}).status == 0;
}

}  // namespace
}  // namespace rz

int main(int argc, char** argv) {
  using namespace rz;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  testing::TempDir home("rz-bench-audit-home");
  ::setenv("HOME", home.path().c_str(), 1);
  Runtime runtime{4, 2};
  auto block = [&runtime]<typename T>(Task<T> task) {
    return testing::block_on(runtime.executor(), std::move(task));
  };
  testing::TempDir dir("rz-bench-audit");
  auto opened = open_core(dir.path() / "data",
                          testing::file_vault_boot(runtime, std::make_shared<testing::NullHost>()));
  if (!opened) {
    std::fprintf(stderr, "boot: %s\n", opened.error().message.c_str());
    return 1;
  }
  CorePtr core = *opened;
  {
    Workspace ws = Workspace::default_personal();
    ws.id = kWs;
    ws.team = true;
    ws.me = Me{"m-ann", "admin", "ann@example.com", "u-ann", true};
    auto handle = make_workspace_handle(ws);
    core->spaces.put(kWs, handle);
  }
  const auto key = seal::SecretBytes::random(32);
  if (!save_key(*core, kWs, "", "team", 1, key)) return 1;
  const Ctx ctx = Ctx{}.in_workspace(kWs);
  const std::string out_csv = (dir.path() / "audit.csv").string();

  // Memory: the export's peak above where it started, for a tenth of the
  // records and for all of them.
  long grow_small = 0, grow_full = 0;
  for (int size : {n / 10, n}) {
    auto cloud = std::make_shared<PagedCloud>(cloud_records(size, key));
    const long before = status_kib("VmRSS:");
    reset_peak();
    auto r = block(audit_export_csv_with(core, ctx, cloud, nullptr, out_csv));
    const long peak = status_kib("VmHWM:");
    if (!r || (*r)["rows"] != size) {
      std::fprintf(stderr, "export of %d: %s\n", size,
                   r ? to_text(*r).c_str() : r.error().message.c_str());
      return 1;
    }
    (size == n ? grow_full : grow_small) = peak - before;
  }

  auto cloud = std::make_shared<PagedCloud>(cloud_records(n, key));
  const std::string db = (dir.path() / "anchor.db").string();
  if (!write_anchor_table(db, n)) {
    std::fprintf(stderr, "sqlite3 did not build the anchor table\n");
    return 1;
  }
  const std::vector<std::string> anchor_cmd = {
      "sqlite3", "-csv",
      "-cmd",    ".output " + (dir.path() / "anchor.csv").string(),
      db,        "SELECT * FROM audit ORDER BY at DESC"};
  std::vector<double> ours, anchor, parse;
  for (int i = 0; i < kRuns; ++i) {
    cloud->page_ms = 0;
    auto t = Clock::now();
    auto r = block(audit_export_csv_with(core, ctx, cloud, nullptr, out_csv));
    ours.push_back(ms_since(t));
    parse.push_back(cloud->page_ms);
    if (!r || (*r)["rows"] != n) return 1;
    t = Clock::now();
    if (bench::run_program(anchor_cmd).status != 0) return 1;
    anchor.push_back(ms_since(t));
  }
  const double o = median(ours), a = median(anchor);
  std::printf("audit export, %d records to CSV (median of %d)\n", n, kRuns);
  std::printf("export ms:          %.1f\n", o);
  std::printf("  of which the stand-in's page texts: %.1f\n", median(parse));
  std::printf("sqlite3 -csv ms:    %.1f\n", a);
  std::printf("ratio:              %.2fx (goal at most 1.5x)\n", o / a);
  std::printf("peak growth KiB:    %ld for %d records, %ld for %d (flat when streamed)\n",
              grow_small, n / 10, grow_full, n);
  std::printf("file bytes:         %ju (anchor %ju)\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(out_csv)),
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir.path() / "anchor.csv")));
  core.reset();
  return 0;
}
