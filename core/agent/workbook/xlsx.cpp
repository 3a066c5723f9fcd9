// Office Open XML workbooks (xlsx, xlsm). The small parts (relationships,
// the workbook's sheet list) are read whole with pugixml under a size cap;
// the shared strings and the sheets, which hold the bulk, stream through
// XmlStream.
#include <charconv>
#include <pugixml.hpp>

#include "core/agent/workbook/readers.h"
#include "core/agent/workbook/relationships.h"
#include "core/agent/workbook/sheet_builder.h"
#include "core/agent/workbook/xml_stream.h"

namespace rz::workbook {

namespace {

// Shared strings packed in one buffer: millions of short strings would
// otherwise cost a string object each.
struct SharedStrings {
  std::string text;
  std::vector<std::size_t> ends;
  // ends[i] is where string i stops and the previous entry is where it starts. For "ab", "", "c"
  // the text is "abc" and ends is {2, 2, 3}, so at(1) is empty and at(2) is "c". An index out of
  // range gives an empty view. The view points into `text`, so it must not outlive a change to it.
  std::string_view at(std::size_t i) const {
    if (i >= ends.size()) return {};
    std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

// <si> items: the text of their <t> elements, leaving out phonetic runs.
class StringsHandler final : public XmlHandler {
 public:
  explicit StringsHandler(SharedStrings& out) : out_(out) {}
  void start(std::string_view q, const XmlAttrs&) override {
    auto n = xml_local(q);
    if (n == "si")
      in_si_ = true;
    else if (n == "rPh")
      ++in_ph_;
    else if (n == "t" && in_si_ && !in_ph_)
      in_t_ = true;
  }
  void end(std::string_view q) override {
    auto n = xml_local(q);
    if (n == "si") {
      in_si_ = false;
      // Each item records an end, even one without text, because cells refer to strings by
      // position. Several <t> runs in one item simply join up.
      out_.ends.push_back(out_.text.size());
    } else if (n == "rPh" && in_ph_) {
      --in_ph_;
    } else if (n == "t") {
      in_t_ = false;
    }
  }
  void text(std::string_view piece) override {
    if (in_t_) out_.text += piece;
  }

 private:
  SharedStrings& out_;
  bool in_si_ = false, in_t_ = false;
  int in_ph_ = 0;
};

// "BC12" -> column 54 (0-based) and row 11 (0-based); false when malformed.
bool parse_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters count from A = 1, and | 0x20 folds case: "BC" is 2 * 26 + 3 = 55, which becomes
    // column 54 below.
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Stops a long run of letters before c can overflow.
    if (c > 1'000'000) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // Row 0 is refused so that r - 1 can't wrap. The outputs are written only after this point,
  // which lets callers preset defaults.
  if (ec != std::errc() || p != ref.data() + ref.size() || r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

// Turns the events of one sheet into SheetBuilder::add calls, one at the end of each cell that has
// a value. Cells may leave out their position, so the handler tracks where the next row and cell
// would fall. It keeps references to the builder and the shared strings, which must outlive it.
class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(SheetBuilder& b, const SharedStrings& ss) : b_(b), ss_(ss) {}
  bool over_cap = false;

  void start(std::string_view q, const XmlAttrs& a) override {
    auto n = xml_local(q);
    if (n == "row") {
      std::uint64_t r = 0;
      const std::string* rv = xml_attr(a, "r");
      if (rv && std::from_chars(rv->data(), rv->data() + rv->size(), r).ec == std::errc() && r > 0)
        row_ = r - 1;
      else
        row_ = next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (n == "c") {
      in_c_ = true;
      has_value_ = false;
      value_.clear();
      const std::string* t = xml_attr(a, "t");
      type_ = t ? *t : std::string();
      std::uint64_t r = row_, c = next_col_;
      // The body is empty on purpose: parse_ref overwrites r and c when it succeeds, and otherwise
      // the running position stands.
      if (const std::string* ref = xml_attr(a, "r"); ref && parse_ref(*ref, r, c)) {
      }
      cell_row_ = r;
      col_ = c;
      next_col_ = c + 1;
    } else if (in_c_ && (n == "v" || (n == "t" && in_is_))) {
      in_v_ = true;
      has_value_ = true;
    } else if (in_c_ && n == "is") {
      in_is_ = true;
    } else if (in_is_ && n == "rPh") {
      ++in_ph_;
    }
  }
  void end(std::string_view q) override {
    auto n = xml_local(q);
    if (n == "v" || n == "t") {
      in_v_ = false;
    } else if (n == "is") {
      in_is_ = false;
    } else if (n == "rPh" && in_ph_) {
      --in_ph_;
    } else if (n == "c" && in_c_) {
      in_c_ = false;
      // Styled but empty cells have no value and are not added, so they don't reach the builder.
      if (has_value_ && !b_.add(cell_row_, col_, cell_text())) over_cap = true;
    }
  }
  void text(std::string_view piece) override {
    // The size is tested before the append, so a value may pass 1 MB by up to one piece; later
    // pieces are dropped and the cell is kept.
    if (in_v_ && !in_ph_ && value_.size() < 1024 * 1024) value_ += piece;
  }
  // Makes XmlStream stop parsing as soon as the builder refuses a cell.
  bool done() const override { return over_cap; }

 private:
  std::string cell_text() const {
    if (type_ == "s") {
      std::size_t i = 0;
      auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), i);
      // A shared string index that isn't a number gives empty text, as does one out of range.
      return ec == std::errc() ? std::string(ss_.at(i)) : std::string();
    }
    if (type_ == "b") return value_ == "1" || value_ == "true" ? "true" : "false";
    if (type_ == "str" || type_ == "inlineStr" || type_ == "e" || type_ == "d") return value_;
    double v = 0;
    auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), v);
    // Text that isn't a number from end to end is kept as written rather than cut to its numeric
    // prefix.
    if (ec != std::errc() || p != value_.data() + value_.size()) return value_;
    return number_text(v);
  }

  SheetBuilder& b_;
  const SharedStrings& ss_;
  std::uint64_t row_ = 0, next_row_ = 0, cell_row_ = 0, col_ = 0, next_col_ = 0;
  bool in_c_ = false, in_v_ = false, in_is_ = false, has_value_ = false;
  int in_ph_ = 0;
  std::string type_, value_;
};

template <typename Handler>
std::expected<void, std::string> stream_part(ZipArchive& zip, const std::string& part, Handler& h) {
  XmlStream xs(h);
  std::string err;
  auto r = zip.stream(part, [&](std::string_view chunk) {
    auto f = xs.feed(chunk);
    if (!f) err = f.error();
    return f && *f;
  });
  if (!r) return r;
  if (!err.empty()) return std::unexpected(err);
  // finish also runs after an early stop; it accepts open elements then because the handler
  // reports done.
  return xs.finish();
}

}  // namespace

std::expected<void, std::string> read_xlsx(ZipArchive& zip, const std::string& wb_part,
                                           const Limits& limits, const SheetFn& each) {
  auto wb_text = zip.read(wb_part, kSmallPart);
  if (!wb_text) return std::unexpected(wb_text.error());
  pugi::xml_document wb;
  if (!wb.load_buffer(wb_text->data(), wb_text->size()))
    return std::unexpected("the workbook part " + wb_part + " is not well-formed XML");
  auto rels = read_rels(zip, wb_part);

  SharedStrings ss;
  if (const Rel* r = rel_of_type(rels, "/sharedStrings"); r && zip.has(r->target)) {
    StringsHandler h(ss);
    if (auto s = stream_part(zip, r->target, h); !s) {
      // A spent budget keeps its own message, since it concerns the whole archive and not the
      // strings.
      if (zip.over_budget()) return s;
      return std::unexpected("its shared strings can't be read: " + s.error());
    }
  }

  pugi::xml_node sheets;
  // Compared by local name, so a prefixed <x:sheets> is found too. Without such an element the
  // node stays null, the loop below does nothing and the result is success.
  for (auto c : wb.document_element().children())
    if (xml_local(c.name()) == "sheets") sheets = c;
  Budget budget;
  for (auto s : sheets.children()) {
    if (xml_local(s.name()) != "sheet") continue;
    std::string rid;
    // The relationship id is the prefixed attribute, usually r:id; a plain id must not be mistaken
    // for it.
    for (auto a : s.attributes())
      if (xml_local(a.name()) == "id" && std::string_view(a.name()) != "id") rid = a.value();
    const Rel* rel = nullptr;
    for (const auto& r : rels)
      if (r.id == rid) rel = &r;
    if (!rel || !zip.has(rel->target)) continue;
    // A missing name attribute gives an empty string in pugixml, not a null pointer.
    SheetBuilder b(s.attribute("name").value(), limits, budget);
    SheetHandler h(b, ss);
    auto r = stream_part(zip, rel->target, h);
    // An early stop by the handler leaves `r` successful, so over_cap must be looked at first.
    if (h.over_cap) return std::unexpected(too_many_cells_text(limits));
    if (zip.over_budget())
      return std::unexpected(r ? over_budget_text(limits.max_unpacked) : r.error());
    if (!r) continue;  // a damaged sheet is left out
    if (!each(std::move(b).finish())) break;
  }
  return {};
}

}  // namespace rz::workbook
