// Gathers the cells of one sheet as a reader finds them: tracks the used
// range, keeps the first rows of it, counts the rest. Shared by the three
// readers so that the caps are applied in one place.
#pragma once

#include <map>

#include "core/agent/workbook/workbook.h"

namespace rz::workbook {

// What the caps of one workbook have used so far.
struct Budget {
  std::uint64_t cells = 0;
  std::size_t kept_bytes = 0;
};

class SheetBuilder {
 public:
  SheetBuilder(std::string name, const Limits& limits, Budget& budget)
      : limits_(limits), budget_(budget) {
    sheet_.name = std::move(name);
  }
  // A cell with a value, at 0-based row and column; `repeat` copies of it
  // run to the right (OpenDocument's repeated cells). An empty text still
  // counts as used. False once the workbook's cell cap is reached.
  bool add(std::uint64_t row, std::uint64_t col, std::string_view text, std::uint64_t repeat = 1);
  Sheet finish() &&;

 private:
  void keep(std::uint64_t row, std::uint64_t col, std::string_view text);

  const Limits& limits_;
  Budget& budget_;
  Sheet sheet_;
  bool any_ = false;
  std::uint64_t top_ = 0, bottom_ = 0, left_ = 0, right_ = 0;
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> rows_;
};

std::string too_many_cells_text(const Limits& limits);
// The text of a binary format's error code (0x07: "#DIV/0!").
std::string cell_error_text(unsigned char code);

}  // namespace rz::workbook
