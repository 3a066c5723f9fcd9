// The block store of result rows and the two cell writers.
//
// Layout of a block: its rows' JSON arrays one after another, each after
// the first preceded by a comma, so the rows of a block go into a result's
// text in one copy. A row is written whole into a scratch text first and
// then copied into the block that has room for it, so blocks never grow.
#include "engines/result_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/result_json.h"

namespace rz {

namespace {

// Block sizes: the first is small, each next one twice the last, up to
// kLargestBlock; a row larger than that gets a block of its own size.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
// From this size a block is mapped rather than taken from the heap.
constexpr std::size_t kMappedBlock = 256 * 1024;

constexpr std::uint64_t position(std::size_t block, std::size_t offset) {
  return (static_cast<std::uint64_t>(block) << 32) | static_cast<std::uint64_t>(offset);
}

char* allocate(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  if (capacity < kMappedBlock) {
    if (void* p = std::malloc(capacity)) return static_cast<char*>(p);
    throw std::bad_alloc();
  }
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void release(char* data, std::size_t capacity) {
  if (!data) return;
  if (capacity < kMappedBlock)
    std::free(data);
  else
    ::munmap(data, capacity);
}

}  // namespace

ResultRows::Block::Block(std::size_t capacity) : data_(allocate(capacity)), capacity_(capacity) {}

ResultRows::Block::Block(const Block& other)
    : data_(allocate(other.capacity_)), size_(other.size_), capacity_(other.capacity_) {
  std::memcpy(data_, other.data_, size_);
}

ResultRows::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ResultRows::Block& ResultRows::Block::operator=(Block other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

ResultRows::Block::~Block() { release(data_, capacity_); }

void ResultRows::Block::append(std::string_view bytes) {
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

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

void ResultRows::add_row(std::string_view row) {
  const std::size_t need = row.size() + 1;  // with the comma before it
  if (blocks_.empty() || blocks_.back().room() < need) {
    const Block* last = blocks_.empty() ? nullptr : &blocks_.back();
    std::size_t capacity = last ? 2 * (last->size() + last->room()) : kFirstBlock;
    capacity = std::max(std::min(capacity, kLargestBlock), need);
    blocks_.emplace_back(capacity);
  }
  Block& block = blocks_.back();
  if (block.size() > 0) block.append(",");
  starts_.push_back(position(blocks_.size() - 1, block.size()));
  block.append(row);
  bytes_ += row.size();
}

std::string_view ResultRows::row_text(std::size_t i) const {
  const std::uint64_t at = starts_.at(i);
  const std::size_t b = static_cast<std::size_t>(at >> 32);
  const std::size_t begin = static_cast<std::size_t>(at & 0xFFFFFFFFu);
  const std::string_view block = blocks_[b].text();
  std::size_t end = block.size();
  if (i + 1 < starts_.size() && (starts_[i + 1] >> 32) == b)
    end = static_cast<std::size_t>(starts_[i + 1] & 0xFFFFFFFFu) - 1;
  return block.substr(begin, end - begin);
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
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i) out.push_back(',');
    out.append(blocks_[i].text());
  }
  out.push_back(']');
}

void ResultRows::move_json(std::vector<std::uint8_t>& out) {
  std::vector<std::uint64_t>().swap(starts_);
  out.reserve(out.size() + json_size());
  auto append = [&out](std::string_view bytes) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out.insert(out.end(), at, at + bytes.size());
  };
  append("[");
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i) append(",");
    append(blocks_[i].text());
    blocks_[i] = Block(0);
  }
  append("]");
  clear();
}

std::size_t ResultRows::json_size() const {
  std::size_t n = 2;
  for (std::size_t i = 0; i < blocks_.size(); ++i) n += blocks_[i].size() + (i ? 1 : 0);
  return n;
}

Json ResultRows::to_json() const {
  std::string text;
  text.reserve(bytes_ + size() + 2);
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

CellText::CellText(ResultRows& rows) : rows_(rows), out_(rows.scratch_) {
  out_.clear();
  out_.push_back('[');
}

void CellText::sep() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

void CellText::finish() {
  out_.push_back(']');
  rows_.add_row(out_);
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
