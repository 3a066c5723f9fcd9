/*
 * Writes an export's bytes to a temporary file beside its destination, and turns rows into CSV or
 * JSON text. AtomicFile::create opens the file, write collects bytes, and commit puts the result
 * in place; an object destroyed without a successful commit deletes its temporary file. The row
 * formats touch no file: begin, row and end, called in that order, append to a string. A journal
 * note links one run to the next: create writes it, the destructor deletes it, and
 * remove_stale_exports goes through the notes still there.
 */
#include "core/browse/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "base/lang.h"
#include "base/text.h"
#include "engines/result_json.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFlushAt = 1 << 20;

RpcError file_error(const fs::path& p, int err) {
  // A full disk is no fault of the request: the same export succeeds once
  // there is room.
  if (err == ENOSPC || err == EDQUOT) {
    return RpcError::make(
        ErrorCode::unavailable,
        tr("磁盘已满：无法写入 " + p.string(), "The disk is full: cannot write " + p.string()) +
            " (" + std::strerror(err) + ")");
  }
  return RpcError::make(ErrorCode::bad_request,
                        "cannot write " + p.string() + ": " + std::strerror(err));
}

constexpr std::string_view kPartMark = ".part-";

// ".NAME.part-XXXXXX", as mkostemp fills the template below.
bool is_temporary_name(std::string_view name) {
  // The shortest name that passes has one character for NAME, 14 in all.
  if (name.size() < 1 + 1 + kPartMark.size() + 6 || name[0] != '.') return false;
  // Counted from the end, since NAME may itself contain the mark: ".a.csv.part-Ab12Cd" has 18
  // characters, so the mark must start at 18 - 6 - 6 = 6.
  auto mark = name.size() - 6 - kPartMark.size();
  if (name.substr(mark, kPartMark.size()) != kPartMark) return false;
  for (char c : name.substr(name.size() - 6)) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

// Notes a temporary file in the journal; the note's path, empty when none
// could be written (the export goes on: only a crash's clean-up is lost).
fs::path note_temporary(const fs::path& journal, const fs::path& tmp) {
  if (journal.empty()) return {};
  // Creates only the last folder of the path, so its parent must exist already. A journal left by
  // an earlier export is fine.
  if (::mkdir(journal.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Shared by all threads, so exports running at once get different note names; the process id
  // keeps two processes apart.
  static std::atomic<std::uint64_t> serial = 0;
  fs::path note = journal / (std::to_string(::getpid()) + "-" + std::to_string(++serial));
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  // Absolute, because the next start may have another working directory and remove_stale_exports
  // skips relative paths.
  const std::string text = fs::absolute(tmp).string();
  // A short write counts as a failure: a cut-off path would name the wrong file.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(note.c_str());
    return {};
  }
  return note;
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // The usual mask, for when the status file can't be read or has no such line.
  return 022;
}

}  // namespace

AtomicFile::AtomicFile(int fd, fs::path tmp, fs::path dest, fs::path note)
    : fd_(fd), tmp_(std::move(tmp)), dest_(std::move(dest)), note_(std::move(note)) {}

// Leaves the source with no descriptor, no note and committed_ set, so its destructor closes and
// deletes nothing. note_ is exchanged rather than moved because a moved-from path isn't guaranteed
// to be empty.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      tmp_(std::move(o.tmp_)),
      dest_(std::move(o.dest_)),
      note_(std::exchange(o.note_, {})),
      buf_(std::move(o.buf_)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
  // The note goes only after the file it names.
  if (!note_.empty()) ::unlink(note_.c_str());
}

// Refuses "/tmp/" for its missing file name and "out.csv" for being relative; the folder's
// existence isn't tested here, so a missing one shows up when create opens the file.
Result<void> check_export_path(const fs::path& dest) {
  if (dest.empty() || !dest.has_filename()) {
    return fail(RpcError::msg(ErrorCode::bad_request, "export: the path names no file"));
  }
  if (!dest.is_absolute()) {
    return fail(RpcError::msg(
        ErrorCode::bad_request,
        tr("导出路径必须是以 / 开头的完整路径，不能是相对路径",
           "an export path must be a whole path starting with /, not a relative one")));
  }
  return {};
}

Result<AtomicFile> AtomicFile::create(const fs::path& dest, const fs::path& journal) {
  if (auto usable = check_export_path(dest); !usable) return fail(std::move(usable.error()));
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  // In the same folder, because rename can't move a file across file systems.
  std::string templ = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  // Replaces the six X in templ itself, so from here on templ holds the real name.
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail(file_error(dest, errno));
  // mkostemp makes the file private; an export gets the permissions any new
  // file of this user gets.
  (void)::fchmod(fd, 0666 & ~current_umask());
  fs::path note = note_temporary(journal, templ);
  return AtomicFile(fd, fs::path(templ), dest, std::move(note));
}

Result<void> AtomicFile::flush() {
  std::string_view rest = buf_;
  while (!rest.empty()) {
    // The system may take fewer bytes than offered, so the loop goes on with what is left.
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error(dest_, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buf_.clear();
  return {};
}

Result<void> AtomicFile::write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kFlushAt) return flush();
  return {};
}

// Each step must succeed before the next. The data reaches the disk before the rename, or a power
// cut could leave the destination naming a file with missing content. After a failure committed_
// stays false, and the destructor removes the temporary file.
Result<void> AtomicFile::commit() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return fail(file_error(dest_, errno));
  // fd_ becomes -1 even if close fails, so the destructor can't close a number another thread may
  // have been given since.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(file_error(dest_, errno));
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(file_error(dest_, errno));
  committed_ = true;
  return {};
}

// The formula mark goes inside the quotes, where it is part of the value: =a"b becomes "'=a""b",
// while -5 given as text becomes '-5 with no quotes.
void csv_text_field(std::string_view text, std::string& out) {
  bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                   text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote && !formula) {
    out.append(text);
    return;
  }
  if (quote) out += '"';
  if (formula) out += '\'';
  // The runs between quotes go as they are; each quote is doubled.
  for (std::size_t at = 0;;) {
    const std::size_t q = text.find('"', at);
    if (q == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, q + 1 - at));
    out += '"';
    at = q + 1;
  }
  if (quote) out += '"';
}

void csv_cell(const Json& cell, std::string& out) {
  if (cell.is_null()) return;
  if (cell.is_string()) {
    csv_text_field(cell.get_ref<const std::string&>(), out);
    return;
  }
  // Numbers skip the formula check, so a numeric -5 stays a number in the spreadsheet.
  if (cell.is_number() || cell.is_boolean()) {
    write_json_value(cell, out);
    return;
  }
  // Arrays and objects hold commas and quotes of their own, so their JSON text is escaped like any
  // other text.
  std::string text;
  write_json_value(cell, text);
  csv_text_field(text, out);
}

namespace {

class CsvFormat final : public RowFormat {
 public:
  void begin(const std::vector<Column>& columns, std::string& out) override {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      csv_text_field(columns[i].name, out);
    }
    out += "\r\n";
  }
  void row(const std::vector<Json>& cells, std::string& out) override {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      csv_cell(cells[i], out);
    }
    out += "\r\n";
  }
  void end(std::string&) override {}
};

// Writes one object per line. The separator comes before a row, not after it, so no row needs to
// know whether it is the last: two rows give "[", "{...},", "{...}" and "]" on lines of their own,
// and no rows give "[]".
class JsonFormat final : public RowFormat {
 public:
  void begin(const std::vector<Column>& columns, std::string& out) override {
    // The names are escaped once here, colon included, and reused for every row.
    keys_.clear();
    for (const auto& c : columns) {
      std::string key;
      write_json_string(c.name, key);
      key += ':';
      keys_.push_back(std::move(key));
    }
    out += '[';
  }
  void row(const std::vector<Json>& cells, std::string& out) override {
    out += first_ ? "\n{" : ",\n{";
    first_ = false;
    // Cells are matched to keys by position; cells beyond the last column are dropped, and a short
    // row leaves out its last keys.
    for (std::size_t i = 0; i < cells.size() && i < keys_.size(); ++i) {
      if (i) out += ',';
      out += keys_[i];
      write_json_value(cells[i], out);
    }
    out += '}';
  }
  void end(std::string& out) override { out += first_ ? "]\n" : "\n]\n"; }

 private:
  std::vector<std::string> keys_;
  bool first_ = true;
};

}  // namespace

fs::path export_journal(const fs::path& data_dir) { return data_dir / "unfinished-exports"; }

std::size_t remove_stale_exports(const fs::path& journal) {
  std::size_t removed = 0;
  std::error_code ec;
  // A missing journal sets ec, which ends the loop at once with a count of 0.
  for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path note = it->path();
    std::string text;
    if (int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
      // One byte more than the longest path accepted, so a longer note is noticed and ignored
      // instead of being cut to a different path.
      char buf[PATH_MAX + 1];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0 && static_cast<std::size_t>(n) <= PATH_MAX)
        text.assign(buf, static_cast<std::size_t>(n));
    }
    const fs::path tmp(text);
    struct stat st {};
    // An unreadable note leaves the path empty, which isn't absolute, so nothing but the note is
    // deleted. The note goes whatever these checks say.
    if (tmp.is_absolute() && is_temporary_name(tmp.filename().string()) &&
        ::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        ::unlink(tmp.c_str()) == 0)
      ++removed;
    ::unlink(note.c_str());
  }
  return removed;
}

// The match is exact and case-sensitive; callers must check for null.
std::unique_ptr<RowFormat> row_format(std::string_view name) {
  if (name == "csv") return std::make_unique<CsvFormat>();
  if (name == "json") return std::make_unique<JsonFormat>();
  return nullptr;
}

}  // namespace rz
