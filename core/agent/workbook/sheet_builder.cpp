#include "core/agent/workbook/sheet_builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace rz::workbook {

std::string too_many_cells_text(const Limits& limits) {
  return "it holds more than " + std::to_string(limits.max_cells) + " cells";
}

std::string cell_error_text(unsigned char code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      return "#ERROR!";
  }
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return "0";
  char buf[400];
  if (std::trunc(v) == v && std::fabs(v) < 9.007199254740992e15) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, p);
  }
  // Shortest round-trip form in fixed notation: never an exponent.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

namespace {
// What keeping one cell costs besides its text: the map node and the
// string object.
constexpr std::size_t kCellOverhead = 64;
}  // namespace

void SheetBuilder::keep(std::uint64_t row, std::uint64_t col, std::string_view text) {
  // Only the first head_rows rows from the top seen so far can be shown.
  if (row >= top_ + limits_.head_rows) return;
  if (budget_.kept_bytes + text.size() + kCellOverhead > limits_.max_kept_bytes) {
    sheet_.clipped = true;
    return;
  }
  auto [it, fresh] = rows_[row].try_emplace(col);
  if (fresh) budget_.kept_bytes += kCellOverhead;
  budget_.kept_bytes += text.size();
  budget_.kept_bytes -= std::min(budget_.kept_bytes, it->second.size());
  it->second.assign(text);
}

bool SheetBuilder::add(std::uint64_t row, std::uint64_t col, std::string_view text,
                       std::uint64_t repeat) {
  if (repeat == 0) return true;
  if (repeat > limits_.max_cells || budget_.cells + repeat > limits_.max_cells) return false;
  budget_.cells += repeat;
  std::uint64_t last = col + repeat - 1;
  if (!any_) {
    any_ = true;
    top_ = bottom_ = row;
    left_ = col;
    right_ = last;
  } else {
    if (row < top_) {
      top_ = row;
      // Rows kept under the old top may now lie past the kept ones.
      for (auto it = rows_.lower_bound(top_ + limits_.head_rows); it != rows_.end();) {
        for (auto& [c, t] : it->second)
          budget_.kept_bytes -= std::min(budget_.kept_bytes, t.size() + kCellOverhead);
        it = rows_.erase(it);
      }
    }
    bottom_ = std::max(bottom_, row);
    left_ = std::min(left_, col);
    right_ = std::max(right_, last);
  }
  // A long run of copies is kept only as far as anything could show it.
  std::uint64_t kept = std::min<std::uint64_t>(repeat, 16384);
  for (std::uint64_t i = 0; i < kept; ++i) keep(row, col + i, text);
  return true;
}

Sheet SheetBuilder::finish() && {
  if (any_) {
    sheet_.rows = bottom_ - top_ + 1;
    sheet_.cols = right_ - left_ + 1;
    for (auto& [r, cells] : rows_) {
      std::vector<std::pair<std::uint64_t, std::string>> row;
      row.reserve(cells.size());
      for (auto& [c, t] : cells) row.emplace_back(c - left_, std::move(t));
      sheet_.head.emplace_back(r - top_, std::move(row));
    }
  }
  return std::move(sheet_);
}

}  // namespace rz::workbook
