// Spreadsheet readers for chat attachments: xlsx, xlsm and xlsb (Office
// Open), ods (OpenDocument) and xls (BIFF, through FreeXL). The reader tells the
// family from the bytes, not from the file name.
//
// What a caller gets of each sheet is its used cell range (first to last
// used row and column) and the cell texts of the first rows of that range.
// Nothing is ever sized by what a file declares: the range comes from the
// cells actually read, rows past the ones kept are only counted, and the
// cells, the bytes unpacked and the texts kept are all capped as the cells
// stream in. A workbook over a cap is refused with a text that says which.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::workbook {

struct Limits {
  std::size_t head_rows = 5000;                       // rows of each sheet's range that are kept
  std::uint64_t max_unpacked = 256ull * 1024 * 1024;  // bytes inflated from a zip, all parts
  std::uint64_t max_cells = 10'000'000;               // cells read in the whole workbook
  std::uint64_t max_declared_cells =
      4'000'000;  // xls: cells its sheets declare (FreeXL sizes by them)
  std::size_t max_kept_bytes = 32 * 1024 * 1024;  // cells kept over all sheets, with their overhead
};

struct Sheet {
  std::string name;
  std::uint64_t rows = 0, cols = 0;  // of the used range; 0 and 0 when empty
  // The first rows of the range (row offset from its top): the non-empty
  // cells as (column offset from its left, text), left to right.
  std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>>> head;
  // Whether kept text ran into `max_kept_bytes` (later cells show empty).
  bool clipped = false;
};

// Answers true to go on to the next sheet.
using SheetFn = std::function<bool(Sheet&&)>;

// Calls `each` for the sheets of the workbook in its order; a sheet that
// cannot be read is left out. Fails with the reader's own text when the
// bytes are no workbook it knows or a cap is reached.
std::expected<void, std::string> read_workbook(std::string_view bytes, const Limits& limits,
                                               const SheetFn& each);

// A number as a cell shows it: integers in decimal, others in plain
// decimal notation with the fewest digits that read back the same.
std::string number_text(double v);

}  // namespace rz::workbook
