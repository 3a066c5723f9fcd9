// The rows of a result, kept as the compact JSON text of their cells in a
// few blocks that never grow (a full one is followed by one twice its size,
// up to just under 1 MiB): a row of cells costs its text and one position,
// never a JSON value per cell. The text is written once, as rows arrive, and the
// blocks become pieces of the result's JSON text as they are (or it is
// made from them by copying); cells are read back by parsing a row's text
// (a rare path: catalog code, tests, small results).
//
// Every cell is written by a cell writer whose methods are the cell rules
// of cells.h: `CellText` writes JSON text into the rows, `CellList` builds
// the JSON values. A converter written once against both (the PostgreSQL
// and MySQL row converters are) gives the same cells either way.
//
// Reading back gives values equal to those written; JSON keeps no
// signedness, so a non-negative integer always reads back as an unsigned
// number.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rz {

class ResultRows {
 public:
  ResultRows() = default;
  ResultRows(std::initializer_list<std::vector<Json>> rows);
  ResultRows(const std::vector<std::vector<Json>>& rows);  // NOLINT: a list of rows is rows

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  void clear();

  // The cells of one row, parsed from its text.
  std::vector<Json> operator[](std::size_t i) const;
  std::vector<Json> front() const { return (*this)[0]; }
  std::vector<Json> back() const { return (*this)[size() - 1]; }
  // The JSON array text of one row.
  std::string_view row_text(std::size_t i) const;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::vector<Json>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::vector<Json>;
    const_iterator(const ResultRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    std::vector<Json> operator*() const { return (*rows_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const ResultRows* rows_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Appends a row of cells.
  void push_back(const std::vector<Json>& row);
  // The rows still to come are expected to take about `bytes` more of
  // text: the next blocks are made that large (as far as a block may be)
  // rather than each twice the last, so little of the last one stays
  // unused. A wrong guess changes only the blocks' sizes, never the text.
  void expect_bytes(std::size_t bytes) { expected_ = bytes_ + pending_ + bytes; }
  // Appends all rows of `other` after these, in their order, by moving its
  // blocks over (their text is not copied); `other` is empty then. Neither
  // may have a row being written.
  void append(ResultRows&& other);

  // Appends the JSON array of all rows ("[[...],[...]]").
  void write_json(std::string& out) const;
  // The same text as pieces to be written one after another, handed over
  // without a copy: each block's bytes with the bracket or comma before
  // its rows (and the closing bracket after the last); the rows are empty
  // then.
  std::vector<std::vector<std::uint8_t>> take_json_pieces();
  // Bytes of the text write_json appends.
  std::size_t json_size() const;
  // Bytes of all rows' text, without the separators write_json adds.
  std::size_t text_bytes() const { return bytes_; }
  // The rows as a JSON array of arrays.
  Json to_json() const;

  // Same cells in the same rows (compared by their text).
  bool operator==(const ResultRows& other) const;

 private:
  friend class CellText;

  // A fixed-size byte buffer, kept as the bytes it becomes a piece of the
  // rows' text in: a byte before its rows for the bracket or comma that
  // goes there, and one after its room for the closing bracket.
  class Block {
   public:
    explicit Block(std::size_t capacity)
        : bytes_(capacity == 0 ? 0 : capacity + 2), capacity_(capacity) {}
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t room() const { return capacity_ - size_; }
    std::string_view text() const {
      if (bytes_.empty()) return {};
      return {reinterpret_cast<const char*>(bytes_.data()) + 1, size_};
    }
    // Where the next bytes go; `commit` makes written ones part of it.
    char* end() { return reinterpret_cast<char*>(bytes_.data()) + 1 + size_; }
    void commit(std::size_t bytes) { size_ += bytes; }
    // Its bytes as a piece of the rows' text, `lead` before its rows and,
    // with `close`, the closing bracket after them; the block is empty
    // then.
    std::vector<std::uint8_t> take_piece(char lead, bool close);

   private:
    std::vector<std::uint8_t> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  // The row a CellText writes goes straight into the last block, after
  // its rows; it is one of them once ended. A row begins with the comma
  // after the block's last row, if any.
  // Answers where its first cell goes.
  char* begin_row();
  // Where the row goes on, with room for `bound` more bytes: a row the
  // block has no room for moves, as written so far, to a new block.
  char* row_room(std::size_t bound) {
    if (blocks_.empty() || blocks_.back().room() < pending_ + bound) move_row(bound);
    return blocks_.back().end() + pending_;
  }
  // The end of the last block's room: what a row may write up to.
  char* row_limit() { return blocks_.back().end() + blocks_.back().room(); }
  void row_wrote(char* end) { pending_ = static_cast<std::size_t>(end - blocks_.back().end()); }
  // Ends the row written up to `end`.
  void end_row(char* end);
  // Forgets a row that was not ended (and a block it alone was in).
  void drop_row();
  void move_row(std::size_t bound);

  std::vector<Block> blocks_;
  // Per row: block index in the upper 32 bits, offset in the lower.
  std::vector<std::uint64_t> starts_;
  std::size_t bytes_ = 0;
  // Bytes of the row being written, past the last block's own; whether
  // they begin with a comma.
  std::size_t pending_ = 0;
  bool pending_comma_ = false;
  // Bytes of text all rows are expected to take in the end; 0: no guess.
  std::size_t expected_ = 0;
};

// Whether each of the `n` bytes at `p`, at most 16 of them, is an ASCII
// digit.
inline bool all_ascii_digits(const char* p, std::size_t n) {
  auto digits = [](std::uint64_t w) {
    // Each byte 0x30..0x39: its high half is 3, and stays 3 with 6 added.
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr std::uint64_t kThrees = 0x3030303030303030ull;
    return (w & kHigh) == kThrees && ((w + 0x0606060606060606ull) & kHigh) == kThrees;
  };
  std::uint64_t a = 0x3030303030303030ull, b = a;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = (a & 0xFFFFFFFF00000000ull) | x;
    b = (b & 0xFFFFFFFF00000000ull) | y;
  } else {
    for (std::size_t i = 0; i < n; ++i) a = (a << 8) | static_cast<unsigned char>(p[i]);
  }
  return digits(a) && digits(b);
}

// Whether `text` is an integer in the decimal form a server prints one
// (an optional minus, no leading zero, no sign on zero) with at most 15
// digits: a number a double holds exactly, whose JSON text is that text.
inline bool int_text_is_safe(std::string_view t) {
  const std::size_t sign = !t.empty() && t.front() == '-' ? 1 : 0;
  const std::size_t digits = t.size() - sign;
  if (digits == 0 || digits > 15) return false;
  if (t[sign] == '0') return digits == 1 && sign == 0;
  return all_ascii_digits(t.data() + sign, digits);
}

// Writes the cells of one row, in column order, as JSON text straight into
// a ResultRows. The row is in the rows once `finish` was called; a writer
// dropped before that leaves no row behind. One writer at a time per rows.
class CellText {
 public:
  explicit CellText(ResultRows& rows);
  ~CellText();
  CellText(const CellText&) = delete;
  CellText& operator=(const CellText&) = delete;

  void null();
  void boolean(bool v);
  void i64(std::int64_t v);  // the safe-integer rule
  void u64(std::uint64_t v);
  // An integer given as the text `int_text_is_safe` accepts: the number
  // those digits are (written as they are).
  void int_text(std::string_view digits);
  void number(double finite);
  // A float's text as the server prints it: the number it reads as when
  // that is finite, else the text.
  void float_text(std::string_view text);
  // Valid UTF-8 as a string, anything else as the hex object of the bytes.
  void text(std::string_view bytes);
  // Printable UTF-8 as a string, anything else as the hex object.
  void bytes(std::string_view bytes);
  void hex(std::string_view bytes);
  // The hex object of bytes already given as hex digits (either case).
  void hex_digits(std::string_view digits);
  // The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
  void lossy(std::string_view bytes);
  void json(const Json& cell);

  void finish();

 private:
  // Where a cell of at most `bound` bytes goes, after its separator. The
  // row is written at `at_`, with room up to `limit_`; the rows learn how
  // far it went only when it needs more room and when it ends.
  char* cell(std::size_t bound) {
    if (static_cast<std::size_t>(limit_ - at_) <= bound) more_room(bound + 1);
    char* p = at_;
    *p = ',';
    p += lead_;
    lead_ = 1;
    return p;
  }
  void wrote(char* end) { at_ = end; }
  void more_room(std::size_t bound);
  ResultRows& rows_;
  char* at_ = nullptr;
  char* limit_ = nullptr;
  // 1 once a cell was written: the next goes after a comma.
  std::uint8_t lead_ = 0;
  bool finished_ = false;
};

// The same cell writer building JSON values (the cell makers of cells.h).
class CellList {
 public:
  explicit CellList(std::vector<Json>& out) : out_(out) { out_.clear(); }
  void null() { out_.emplace_back(nullptr); }
  void boolean(bool v) { out_.emplace_back(v); }
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void int_text(std::string_view digits);
  void number(double finite) { out_.emplace_back(finite); }
  void float_text(std::string_view text);
  void text(std::string_view bytes);
  void bytes(std::string_view bytes);
  void hex(std::string_view bytes);
  void hex_digits(std::string_view digits);
  void lossy(std::string_view bytes);
  void json(const Json& cell) { out_.push_back(cell); }
  void finish() {}

 private:
  std::vector<Json>& out_;
};

}  // namespace rz
