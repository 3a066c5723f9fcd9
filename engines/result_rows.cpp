// The block store of result rows and the two cell writers.
//
// Layout of a block: its rows' JSON arrays one after another, each after
// the first preceded by a comma, so the rows of a block go into a result's
// text in one copy.
#include "engines/result_rows.h"

#include "base/text.h"
#include "engines/cells.h"
#include "engines/result_json.h"

namespace rz {

namespace {

// A block that holds this much starts no further row. Blocks after the
// first are made with room for far more than that, so a row never makes
// one grow, and with room above glibc's largest mmap threshold (32 MiB on
// 64-bit systems, mallopt(3)), so every such block is a mapping of its own
// whose pages are given back the moment it is freed: a large result handed
// on to its text (move_json) is never held twice, whatever the threshold
// has risen to. Pages are only resident once written, so the room costs
// address space only.
constexpr std::size_t kBlockFill = std::size_t{4} << 20;
constexpr std::size_t kBlockRoom = std::size_t{33} << 20;

constexpr std::uint64_t position(std::size_t block, std::size_t offset) {
  return (static_cast<std::uint64_t>(block) << 32) | static_cast<std::uint64_t>(offset);
}

}  // namespace

ResultRows::ResultRows(std::initializer_list<std::vector<Json>> rows) {
  for (const auto& row : rows) push_back(row);
}

ResultRows::ResultRows(const std::vector<std::vector<Json>>& rows) {
  for (const auto& row : rows) push_back(row);
}

void ResultRows::clear() {
  blocks_.clear();
  starts_.clear();
  bytes_ = 0;
}

std::string& ResultRows::open_row() {
  if (blocks_.empty() || blocks_.back().size() >= kBlockFill) {
    // A block stays far below the 4 GiB its 32-bit offsets reach: it
    // takes no row once past kBlockFill.
    const bool first = blocks_.empty();
    blocks_.emplace_back();
    if (!first) blocks_.back().reserve(kBlockRoom);
  }
  std::string& block = blocks_.back();
  if (!block.empty()) block.push_back(',');
  return block;
}

std::string_view ResultRows::row_text(std::size_t i) const {
  const std::uint64_t at = starts_.at(i);
  const std::size_t b = static_cast<std::size_t>(at >> 32);
  const std::size_t begin = static_cast<std::size_t>(at & 0xFFFFFFFFu);
  const std::string& block = blocks_[b];
  std::size_t end = block.size();
  if (i + 1 < starts_.size() && (starts_[i + 1] >> 32) == b)
    end = static_cast<std::size_t>(starts_[i + 1] & 0xFFFFFFFFu) - 1;
  return std::string_view(block).substr(begin, end - begin);
}

std::vector<Json> ResultRows::operator[](std::size_t i) const {
  Json row = Json::parse(row_text(i));
  std::vector<Json> out;
  out.reserve(row.size());
  for (auto& cell : row) out.push_back(std::move(cell));
  return out;
}

void ResultRows::push_back(const std::vector<Json>& row) {
  CellText cells(*this);
  for (const Json& cell : row) cells.json(cell);
  cells.finish();
}

void ResultRows::write_json(std::string& out) const {
  out.push_back('[');
  bool first = true;
  for (const std::string& block : blocks_) {
    if (block.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(block);
  }
  out.push_back(']');
}

void ResultRows::move_json(std::string& out) {
  std::vector<std::uint64_t>().swap(starts_);
  out.push_back('[');
  bool first = true;
  for (std::string& block : blocks_) {
    if (block.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(block);
    std::string().swap(block);
  }
  out.push_back(']');
  clear();
}

Json ResultRows::to_json() const {
  std::string text;
  text.reserve(bytes_ + 2);
  write_json(text);
  return Json::parse(text);
}

bool ResultRows::operator==(const ResultRows& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (row_text(i) != other.row_text(i)) return false;
  }
  return true;
}

// ---- CellText ----

CellText::CellText(ResultRows& rows) : rows_(rows), out_(rows.open_row()), begin_(out_.size()) {
  out_.push_back('[');
}

CellText::~CellText() {
  if (done_) return;
  // An unfinished row leaves nothing, not even the comma before it.
  std::size_t cut = begin_;
  if (cut > 0 && out_[cut - 1] == ',') --cut;
  out_.resize(cut);
}

void CellText::sep() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

void CellText::finish() {
  out_.push_back(']');
  done_ = true;
  rows_.starts_.push_back(position(rows_.blocks_.size() - 1, begin_));
  rows_.bytes_ += out_.size() - begin_;
}

void CellText::null() {
  sep();
  out_.append("null");
}

void CellText::boolean(bool v) {
  sep();
  out_.append(v ? "true" : "false");
}

void CellText::i64(std::int64_t v) {
  sep();
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) {
    write_json_int(v, out_);
  } else {
    out_.push_back('"');
    write_json_int(v, out_);
    out_.push_back('"');
  }
}

void CellText::u64(std::uint64_t v) {
  sep();
  if (v <= static_cast<std::uint64_t>(kMaxSafeInteger)) {
    write_json_int(v, out_);
  } else {
    out_.push_back('"');
    write_json_int(v, out_);
    out_.push_back('"');
  }
}

void CellText::number(double finite) {
  sep();
  write_json_double(finite, out_);
}

void CellText::text(std::string_view bytes) {
  sep();
  if (!write_json_string_strict(bytes, out_)) {
    out_.append("{\"$hex\":\"");
    append_hex_lower(out_, bytes);
    out_.append("\"}");
  }
}

void CellText::bytes(std::string_view bytes) {
  if (is_printable_utf8(bytes)) {
    sep();
    write_json_string(bytes, out_);
  } else {
    hex(bytes);
  }
}

void CellText::hex(std::string_view bytes) {
  sep();
  out_.append("{\"$hex\":\"");
  append_hex_lower(out_, bytes);
  out_.append("\"}");
}

void CellText::hex_digits(std::string_view digits) {
  sep();
  out_.append("{\"$hex\":\"");
  for (char c : digits) out_.push_back(ascii_lower(c));
  out_.append("\"}");
}

void CellText::lossy(std::string_view bytes) {
  sep();
  // The writer replaces ill-formed sequences exactly as utf8_lossy does.
  write_json_string(bytes, out_);
}

void CellText::json(const Json& cell) {
  sep();
  write_json_value(cell, out_);
}

// ---- CellList ----

void CellList::i64(std::int64_t v) { out_.push_back(i64_cell(v)); }
void CellList::u64(std::uint64_t v) { out_.push_back(u64_cell(v)); }
void CellList::text(std::string_view bytes) { out_.push_back(text_cell(bytes)); }
void CellList::bytes(std::string_view bytes) { out_.push_back(bytes_cell(bytes)); }
void CellList::hex(std::string_view bytes) { out_.push_back(hex_cell(bytes)); }

void CellList::hex_digits(std::string_view digits) {
  std::string lower;
  lower.reserve(digits.size());
  for (char c : digits) lower.push_back(ascii_lower(c));
  Json j = Json::object();
  j["$hex"] = std::move(lower);
  out_.push_back(std::move(j));
}

void CellList::lossy(std::string_view bytes) { out_.emplace_back(utf8_lossy(bytes)); }

}  // namespace rz
