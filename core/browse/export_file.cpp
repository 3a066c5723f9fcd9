#include "core/browse/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engines/result_json.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFlushAt = 1 << 20;

RpcError file_error(const fs::path& p, int err) {
  return RpcError::make(ErrorCode::bad_request,
                        "cannot write " + p.string() + ": " + std::strerror(err));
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
  return 022;
}

}  // namespace

AtomicFile::AtomicFile(int fd, fs::path tmp, fs::path dest)
    : fd_(fd), tmp_(std::move(tmp)), dest_(std::move(dest)) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      tmp_(std::move(o.tmp_)),
      dest_(std::move(o.dest_)),
      buf_(std::move(o.buf_)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<AtomicFile> AtomicFile::create(const fs::path& dest) {
  if (dest.empty() || !dest.has_filename()) {
    return fail(RpcError::msg(ErrorCode::bad_request, "export: the path names no file"));
  }
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::string templ = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail(file_error(dest, errno));
  // mkostemp makes the file private; an export gets the permissions any new
  // file of this user gets.
  (void)::fchmod(fd, 0666 & ~current_umask());
  return AtomicFile(fd, fs::path(templ), dest);
}

Result<void> AtomicFile::flush() {
  std::string_view rest = buf_;
  while (!rest.empty()) {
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

Result<void> AtomicFile::commit() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return fail(file_error(dest_, errno));
  if (::close(std::exchange(fd_, -1)) != 0) return fail(file_error(dest_, errno));
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(file_error(dest_, errno));
  committed_ = true;
  return {};
}

void csv_text_field(std::string_view text, std::string& out) {
  bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                   text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  bool quote = false;
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      quote = true;
      break;
    }
  }
  if (!quote && !formula) {
    out.append(text);
    return;
  }
  if (quote) out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

void csv_cell(const Json& cell, std::string& out) {
  if (cell.is_null()) return;
  if (cell.is_string()) {
    csv_text_field(cell.get_ref<const std::string&>(), out);
    return;
  }
  if (cell.is_number() || cell.is_boolean()) {
    write_json_value(cell, out);
    return;
  }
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

class JsonFormat final : public RowFormat {
 public:
  void begin(const std::vector<Column>& columns, std::string& out) override {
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

std::unique_ptr<RowFormat> row_format(std::string_view name) {
  if (name == "csv") return std::make_unique<CsvFormat>();
  if (name == "json") return std::make_unique<JsonFormat>();
  return nullptr;
}

}  // namespace rz
