// OpenDocument spreadsheets. All the sheets live in content.xml, which is
// streamed once: each sheet is handed on as soon as it closes, so the
// caller can stop before the later ones are read. Repeated rows and cells
// are never expanded beyond what the range needs: an empty run only moves
// the position, and a run of values is counted against the cell cap.
#include <charconv>

#include "core/agent/workbook/readers.h"
#include "core/agent/workbook/sheet_builder.h"
#include "core/agent/workbook/xml_stream.h"

namespace rz::workbook {

namespace {

// A count that is missing, zero, negative or too large for 64 bits reads as 1, so a cell or row
// always counts at least once. Digits followed by other characters still give the leading number.
std::uint64_t repeat_of(const XmlAttrs& a, std::string_view name) {
  const std::string* v = xml_attr(a, name);
  std::uint64_t n = 1;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() || n == 0)
    return 1;
  return n;
}

// Holds one open sheet, row and cell at a time. Cells wait in cells_ until their row closes, since
// only then can the row's repeat be applied to them.
class ContentHandler final : public XmlHandler {
 public:
  // Both arguments are kept by reference and must outlive the handler.
  ContentHandler(const Limits& limits, const SheetFn& each) : limits_(limits), each_(each) {}
  bool over_cap = false;
  bool stopped = false;

  void start(std::string_view q, const XmlAttrs& a) override {
    if (q == "table:table") {
      if (table_depth_++ == 0) {
        const std::string* name = xml_attr(a, "table:name");
        sheet_.emplace(name ? *name : std::string(), limits_, budget_);
        row_ = 0;
      }
      return;
    }
    // Content of a table nested inside a cell sits at depth 2 or more and opens no rows or cells
    // of its own.
    if (table_depth_ != 1) return;
    if (q == "office:annotation") {
      // A note sits inside its cell and has paragraphs of its own; while the depth is nonzero they
      // stay out of the cell's text.
      ++note_depth_;
    } else if (note_depth_) {
      return;
    } else if (q == "table:table-row") {
      row_repeat_ = repeat_of(a, "table:number-rows-repeated");
      col_ = 0;
      cells_.clear();
    } else if (q == "table:table-cell" || q == "table:covered-table-cell") {
      in_cell_ = true;
      col_repeat_ = repeat_of(a, "table:number-columns-repeated");
      text_.clear();
      paragraphs_ = 0;
      value_.reset();
      const std::string* type = xml_attr(a, "office:value-type");
      const std::string* ext_type = xml_attr(a, "calcext:value-type");
      auto attr = [&](const char* n) -> std::optional<std::string> {
        const std::string* v = xml_attr(a, n);
        return v ? std::optional<std::string>(*v) : std::nullopt;
      };
      if (!type) {
      } else if (*type == "float" || *type == "percentage" || *type == "currency") {
        if (auto v = attr("office:value")) {
          double d = 0;
          auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
          // The whole attribute must parse: "1e3" becomes "1000", while a value with trailing
          // characters is kept as written.
          value_ = ec == std::errc() && p == v->data() + v->size() ? number_text(d) : *v;
        }
      } else if (*type == "boolean") {
        auto v = attr("office:boolean-value");
        value_ = v && *v == "true" ? "true" : "false";
      } else if (*type == "date") {
        value_ = attr("office:date-value");
      } else if (*type == "time") {
        // An error cell arrives here typed as a string; skipping its string-value leaves value_
        // unset, so the shown paragraph text is used instead.
        value_ = attr("office:time-value");
      } else if (*type == "string" && !(ext_type && *ext_type == "error")) {
        value_ = attr("office:string-value");
      }
      typed_ = type != nullptr;
    } else if (in_cell_ && q == "text:p") {
      // The newline goes between paragraphs, never before the first: "a" and "b" give "a\nb".
      if (paragraphs_++) text_ += '\n';
    } else if (in_cell_ && q == "text:s") {
      // The file chooses this count, so one element adds at most 1024 spaces.
      text_.append(std::min<std::uint64_t>(repeat_of(a, "text:c"), 1024), ' ');
    } else if (in_cell_ && q == "text:tab") {
      text_ += '\t';
    } else if (in_cell_ && q == "text:line-break") {
      text_ += '\n';
    }
  }

  void end(std::string_view q) override {
    if (q == "table:table") {
      if (--table_depth_ == 0 && sheet_) {
        // The builder is emptied before the callback runs; a false answer sets stopped, which
        // done() reports.
        Sheet s = std::move(*sheet_).finish();
        sheet_.reset();
        if (!each_(std::move(s))) stopped = true;
      }
      return;
    }
    if (table_depth_ != 1) return;
    if (q == "office:annotation") {
      --note_depth_;
    } else if (note_depth_) {
      return;
    } else if (q == "table:table-cell" || q == "table:covered-table-cell") {
      in_cell_ = false;
      std::optional<std::string> v = value_;
      // The typed attribute wins over the shown text. A typed cell counts as used even when its
      // text is empty; an untyped one needs some text.
      if (!v && (typed_ || paragraphs_)) v = text_;
      if (v && (typed_ || !v->empty())) cells_.push_back({col_, std::move(*v), col_repeat_});
      col_ += col_repeat_;
    } else if (q == "table:table-row") {
      // A row without values skips the loop, so an empty run of a million rows costs one addition.
      if (!cells_.empty()) {
        // Two cells in a row repeated 3 times make 6 add() calls. The break leaves only the inner
        // loop; the over_cap test ends the outer one.
        for (std::uint64_t r = 0; r < row_repeat_ && !over_cap; ++r)
          for (const auto& c : cells_)
            if (!sheet_->add(row_ + r, c.col, c.text, c.repeat)) {
              over_cap = true;
              break;
            }
      }
      row_ += row_repeat_;
    }
  }

  void text(std::string_view piece) override {
    // Requiring a paragraph drops white space between the cell's tag and its first text:p.
    if (in_cell_ && paragraphs_ && !note_depth_ && text_.size() < 1024 * 1024) text_ += piece;
  }
  bool done() const override { return over_cap || stopped; }

 private:
  struct Cell {
    std::uint64_t col;
    std::string text;
    std::uint64_t repeat;
  };
  const Limits& limits_;
  const SheetFn& each_;
  // One budget for the whole file: each sheet's builder refers to it, so the caps add up across
  // sheets.
  Budget budget_;
  std::optional<SheetBuilder> sheet_;
  int table_depth_ = 0, note_depth_ = 0;
  std::uint64_t row_ = 0, row_repeat_ = 1, col_ = 0, col_repeat_ = 1;
  bool in_cell_ = false, typed_ = false;
  std::size_t paragraphs_ = 0;
  std::string text_;
  std::optional<std::string> value_;
  std::vector<Cell> cells_;
};

}  // namespace

std::expected<void, std::string> read_ods(ZipArchive& zip, const Limits& limits,
                                          const SheetFn& each) {
  ContentHandler h(limits, each);
  XmlStream xs(h);
  std::string err;
  auto r = zip.stream("content.xml", [&](std::string_view chunk) {
    auto f = xs.feed(chunk);
    if (!f) err = f.error();
    // False comes from a parse error or from feed's own false answer; err tells the two apart
    // afterwards.
    return f && *f;
  });
  // Tested first, so the cap's text wins over whatever the cut-short stream reports.
  if (h.over_cap) return std::unexpected(too_many_cells_text(limits));
  if (!r) return r;
  if (!err.empty()) return std::unexpected(err);
  // A caller's stop is a success, and the document is then only partly fed, so finish() is not
  // asked about it.
  if (h.stopped) return {};
  return xs.finish();
}

}  // namespace rz::workbook
