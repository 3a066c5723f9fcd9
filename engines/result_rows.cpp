// The block store of result rows and the two cell writers.
//
// Layout of a block: its rows' JSON arrays one after another, each after
// the first preceded by a comma, so the rows of a block go into a result's
// text in one copy. A row is written in place after the last block's rows,
// each cell given room for its longest text first; a row that outgrows the
// block's room moves, as far as it is written, to a new block, so blocks
// never grow. A block holds at least one row. Its bytes become a piece of
// the result's text as they are, without a copy.
#include "engines/result_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/result_json.h"

namespace rz {

namespace {

// Block sizes: the first is small, each next one twice the last, up to
// kLargestBlock; a row larger than that gets a block of its own size. The
// largest stays just under 1 MiB, with its two bytes and the allocator's
// own: a block of a megabyte or more is mapped for itself, its pages
// faulted in fresh on every large result and unmapped again when freed,
// where smaller ones come from (and go back to) memory the process keeps.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = (std::size_t{1} << 20) - 64;

constexpr std::uint64_t position(std::size_t block, std::size_t offset) {
  return (static_cast<std::uint64_t>(block) << 32) | static_cast<std::uint64_t>(offset);
}

}  // namespace

std::vector<std::uint8_t> ResultRows::Block::take_piece(char lead, bool close) {
  if (bytes_.empty()) bytes_.resize(2);
  bytes_[0] = static_cast<std::uint8_t>(lead);
  if (close) bytes_[1 + size_] = ']';
  bytes_.resize(1 + size_ + (close ? 1 : 0));
  size_ = 0;
  capacity_ = 0;
  return std::move(bytes_);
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
  pending_ = 0;
  pending_comma_ = false;
  expected_ = 0;
}

char* ResultRows::begin_row() {
  pending_ = 0;
  pending_comma_ = false;
  char* p = row_room(2);
  if (blocks_.back().size() > 0) {
    *p++ = ',';
    pending_comma_ = true;
  }
  *p++ = '[';
  return p;
}

void ResultRows::move_row(std::size_t bound) {
  Block* last = blocks_.empty() ? nullptr : &blocks_.back();
  const std::size_t skip = pending_comma_ ? 1 : 0;
  const std::size_t keep = pending_ - skip;
  const std::size_t need = keep + bound;
  std::size_t capacity = last ? 2 * last->capacity() : kFirstBlock;
  // With the rows to come expected to take `left` more bytes, the block is
  // made for those (an eighth more, for rows somewhat longer than
  // guessed); once the guess is used up, blocks double again.
  const std::size_t left = expected_ > bytes_ + pending_ ? expected_ - bytes_ - pending_ : 0;
  if (left > 0) capacity = std::max(kFirstBlock, keep + bound + left + left / 8);
  capacity = std::min(capacity, kLargestBlock);
  // A row past the largest block has room for half as much again as it
  // needs, so that it moves a few times at most.
  if (need > capacity) capacity = need > kLargestBlock ? need + need / 2 : need;
  Block next(capacity);
  if (keep > 0) std::memcpy(next.end(), last->end() + skip, keep);
  // A block the row alone was in is replaced.
  if (last && last->size() == 0)
    *last = std::move(next);
  else
    blocks_.push_back(std::move(next));
  pending_ = keep;
  pending_comma_ = false;
}

void ResultRows::end_row(char* end) {
  Block& block = blocks_.back();
  pending_ = static_cast<std::size_t>(end - block.end());
  const std::size_t skip = pending_comma_ ? 1 : 0;
  starts_.push_back(position(blocks_.size() - 1, block.size() + skip));
  bytes_ += pending_ - skip;
  block.commit(pending_);
  pending_ = 0;
  pending_comma_ = false;
}

void ResultRows::drop_row() {
  pending_ = 0;
  pending_comma_ = false;
  if (!blocks_.empty() && blocks_.back().size() == 0) blocks_.pop_back();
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

void ResultRows::append(ResultRows&& other) {
  if (other.blocks_.empty()) return;
  if (blocks_.empty()) {
    *this = std::move(other);
    other.clear();
    return;
  }
  // A block's rows are its own text, so its rows' positions only move by
  // the blocks before it; the rows after it go into its last block.
  // Room grows at least twofold, so that joining many parts one after
  // another copies the positions a few times, not once per part.
  auto make_room = [](auto& v, std::size_t more) {
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  };
  const std::uint64_t shift = static_cast<std::uint64_t>(blocks_.size()) << 32;
  make_room(starts_, other.starts_.size());
  for (const std::uint64_t at : other.starts_) starts_.push_back(at + shift);
  make_room(blocks_, other.blocks_.size());
  for (Block& block : other.blocks_) blocks_.push_back(std::move(block));
  bytes_ += other.bytes_;
  other.clear();
}

void ResultRows::write_json(std::string& out) const {
  out.push_back('[');
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i) out.push_back(',');
    out.append(blocks_[i].text());
  }
  out.push_back(']');
}

std::vector<std::vector<std::uint8_t>> ResultRows::take_json_pieces() {
  std::vector<std::vector<std::uint8_t>> out;
  if (blocks_.empty()) {
    out.push_back({'[', ']'});
  } else {
    out.reserve(blocks_.size());
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      out.push_back(blocks_[i].take_piece(i ? ',' : '[', i + 1 == blocks_.size()));
  }
  clear();
  return out;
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

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kHexOpen = "{\"$hex\":\"";
constexpr std::string_view kHexClose = "\"}";
constexpr std::size_t kHexRoom = kHexOpen.size() + kHexClose.size();

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The hex object of the bytes, at `p` with room for 2 per byte and kHexRoom.
char* put_hex(char* p, std::string_view bytes) {
  p = put(p, kHexOpen);
  for (unsigned char c : bytes) {
    *p++ = kHexDigits[c >> 4];
    *p++ = kHexDigits[c & 0xF];
  }
  return put(p, kHexClose);
}

template <typename I>
char* put_int(char* p, I v, bool safe) {
  if (safe) return write_json_int_to(v, p);
  *p++ = '"';
  p = write_json_int_to(v, p);
  *p++ = '"';
  return p;
}

}  // namespace

CellText::CellText(ResultRows& rows) : rows_(rows) {
  at_ = rows_.begin_row();
  limit_ = rows_.row_limit();
}

CellText::~CellText() {
  if (!finished_) rows_.drop_row();
}

void CellText::more_room(std::size_t bound) {
  // The rows learn how far the row went, and move it to a new block when
  // its own has no room for `bound` more bytes.
  rows_.row_wrote(at_);
  at_ = rows_.row_room(bound);
  limit_ = rows_.row_limit();
}

void CellText::finish() {
  if (at_ == limit_) more_room(1);
  *at_++ = ']';
  rows_.end_row(at_);
  finished_ = true;
}

void CellText::null() { wrote(put(cell(4), "null")); }

void CellText::boolean(bool v) {
  // Both words are written whole; "true" is then followed by the comma,
  // bracket or cell that comes next, over its fifth byte.
  char* p = cell(5);
  std::memcpy(p, v ? "true " : "false", 5);
  wrote(p + (v ? 4 : 5));
}

void CellText::i64(std::int64_t v) {
  wrote(put_int(cell(kJsonIntBound + 2), v, v >= -kMaxSafeInteger && v <= kMaxSafeInteger));
}

void CellText::u64(std::uint64_t v) {
  wrote(put_int(cell(kJsonIntBound + 2), v, v <= static_cast<std::uint64_t>(kMaxSafeInteger)));
}

void CellText::int_text(std::string_view digits) {
  const std::size_t n = digits.size();
  char* p = cell(n);
  if (n <= 16)
    copy_short(p, digits.data(), n);
  else
    std::memcpy(p, digits.data(), n);
  wrote(p + n);
}

void CellText::number(double finite) {
  wrote(write_json_double_to(finite, cell(kJsonDoubleBound)));
}

void CellText::float_text(std::string_view t) {
  // Most floats a server prints name their double exactly and are written
  // from their digits; any other is read.
  const std::uint8_t lead = lead_;
  if (char* end = write_json_exact_decimal_to(t, cell(kJsonDoubleBound))) return wrote(end);
  lead_ = lead;
  if (auto d = read_double(t); d && std::isfinite(*d)) return number(*d);
  text(t);
}

void CellText::text(std::string_view bytes) {
  // Most cells of most results are printable ASCII without a quote or a
  // backslash: they are copied into their room as they are checked, in one
  // pass. A cell found to hold anything else is written again from its
  // start, escaped, in room for that.
  const std::uint8_t lead = lead_;
  const std::size_t n = bytes.size();
  char* p = cell(n + 2);
  *p = '"';
  if (copy_json_plain(p + 1, bytes.data(), n)) {
    p[n + 1] = '"';
    wrote(p + n + 2);
    return;
  }
  // The cell starts over where it began (a row moved to a new block for
  // the larger room is moved as far as it was written, without this cell).
  lead_ = lead;
  char* q = cell(std::max(json_string_room(bytes), 2 * n + kHexRoom));
  char* end = write_json_string_strict_to(bytes, q);
  wrote(end ? end : put_hex(q, bytes));
}

void CellText::bytes(std::string_view bytes) {
  if (is_printable_utf8(bytes))
    lossy(bytes);
  else
    hex(bytes);
}

void CellText::hex(std::string_view bytes) {
  wrote(put_hex(cell(2 * bytes.size() + kHexRoom), bytes));
}

void CellText::hex_digits(std::string_view digits) {
  char* p = put(cell(digits.size() + kHexRoom), kHexOpen);
  for (char c : digits) *p++ = ascii_lower(c);
  wrote(put(p, kHexClose));
}

void CellText::lossy(std::string_view bytes) {
  // The writer replaces ill-formed sequences exactly as utf8_lossy does.
  wrote(write_json_string_to(bytes, cell(json_string_room(bytes))));
}

void CellText::json(const Json& cell_value) {
  std::string text;
  write_json_value(cell_value, text);
  wrote(put(cell(text.size()), text));
}

// ---- CellList ----

void CellList::i64(std::int64_t v) { out_.push_back(i64_cell(v)); }
void CellList::u64(std::uint64_t v) { out_.push_back(u64_cell(v)); }
void CellList::int_text(std::string_view digits) { out_.push_back(int_text_to_json(digits)); }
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

void CellList::float_text(std::string_view t) {
  if (auto d = read_double(t); d && std::isfinite(*d)) return number(*d);
  text(t);
}

void CellList::lossy(std::string_view bytes) { out_.emplace_back(utf8_lossy(bytes)); }

}  // namespace rz
