// Binary Office Open workbooks (xlsb): the same package and relationships
// as xlsx, with the workbook, the shared strings and the sheets written as
// BIFF12 records (a variable-length type and size, then the body). Parts
// stream through a record splitter that holds one record at a time.
#include <bit>
#include <cstring>

#include "base/text.h"
#include "core/agent/workbook/readers.h"
#include "core/agent/workbook/relationships.h"
#include "core/agent/workbook/sheet_builder.h"

namespace rz::workbook {

namespace {

// A size field of four 7-bit bytes can claim about 268 million bytes, so this cap bounds what feed
// buffers while it waits for one body.
constexpr std::size_t kMaxRecord = 8 * 1024 * 1024;

// The numeric order matters: read_xlsb picks out cells by the range kCellRk to kFmlaError, which
// leaves out blank cells and kSstItem.
enum : std::uint32_t {
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kSstItem = 19,
  kBundleSh = 156,
};

// A read past the end gives 0, which looks like a real value, so a caller that must tell them
// apart checks the size itself, as wide_string does.
std::uint32_t le32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

double le_double(std::string_view b, std::size_t at) {
  if (at + 8 > b.size()) return 0;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(b[at + i]);
  return std::bit_cast<double>(bits);
}

// An XLWideString at `at`: a 32-bit count of UTF-16 units, then the units.
// Advances `at`; none when it runs past the body.
std::optional<std::string> wide_string(std::string_view b, std::size_t& at) {
  std::uint32_t n = le32(b, at);
  // The size test must come before the subtraction, which would otherwise wrap. Halving the bytes
  // left, instead of doubling n, avoids overflow. On failure `at` stays where it was.
  if (at + 4 > b.size() || n == 0xFFFFFFFF || n > (b.size() - at - 4) / 2) return std::nullopt;
  std::string out;
  std::size_t p = at + 4;
  for (std::uint32_t i = 0; i < n; ++i, p += 2) {
    char32_t u = static_cast<unsigned char>(b[p]) | static_cast<unsigned char>(b[p + 1]) << 8;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      char32_t lo = static_cast<unsigned char>(b[p + 2]) | static_cast<unsigned char>(b[p + 3])
                                                               << 8;
      if (lo >= 0xDC00 && lo < 0xE000) {
        // For the units D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        p += 2, ++i;
      }
    }
    // A surrogate still here has no partner and no valid UTF-8 form, so the replacement character
    // stands in.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    append_utf8(out, u);
  }
  at = p;
  return out;
}

// RkNumber: 30 bits of an integer or of a double's high bits, maybe /100.
double rk_value(std::uint32_t rk) {
  double v;
  // Bit 1 picks the integer form and bit 0 the division. 49383 has both set: 49383 >> 2 is 12345,
  // and /100 gives 123.45. The signed cast keeps negative integers negative.
  if (rk & 2)
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  else
    v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
  return rk & 1 ? v / 100 : v;
}

// Splits a part's bytes into records as they stream in.
class Records {
 public:
  // Calls `record` for each complete record in the buffer and keeps an unfinished tail for the
  // next chunk. The body is a view into buf_, valid only during the call. Returns false once
  // `record` asks to stop.
  template <typename Fn>
  std::expected<bool, std::string> feed(std::string_view chunk, Fn&& record) {
    buf_.append(chunk);
    std::size_t pos = 0;
    bool go_on = true;
    while (go_on) {
      std::size_t p = pos;
      std::uint32_t type = 0, size = 0;
      if (!varint(p, type, 2) || !varint(p, size, 4)) break;
      if (size > kMaxRecord) return std::unexpected("a record is larger than 8 MB");
      // pos still points at the record's header here, so the next feed parses type and size again
      // with more bytes behind them.
      if (buf_.size() - p < size) break;
      go_on = record(type, std::string_view(buf_).substr(p, size));
      pos = p + size;
    }
    buf_.erase(0, pos);
    return go_on;
  }

 private:
  // false when the bytes so far end inside the number.
  bool varint(std::size_t& p, std::uint32_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p >= buf_.size()) return false;
      unsigned char c = static_cast<unsigned char>(buf_[p++]);
      // Seven bits per byte, lowest group first, with the high bit meaning more follow: 0x9C 0x01
      // is 28 + (1 << 7) = 156, kBundleSh.
      v |= static_cast<std::uint32_t>(c & 0x7F) << (7 * i);
      if (!(c & 0x80)) return true;
    }
    return true;
  }
  std::string buf_;
};

template <typename Fn>
std::expected<void, std::string> stream_records(ZipArchive& zip, const std::string& part,
                                                Fn&& record) {
  Records rs;
  std::string err;
  auto r = zip.stream(part, [&](std::string_view chunk) {
    auto f = rs.feed(chunk, record);
    if (!f) err = f.error();
    // ZipArchive::stream treats a false return as a normal early end, so a splitter error has to
    // travel out through `err`.
    return f && *f;
  });
  if (!r) return r;
  if (!err.empty()) return std::unexpected(err);
  return {};
}

}  // namespace

std::expected<void, std::string> read_xlsb(ZipArchive& zip, const std::string& workbook_part,
                                           const Limits& limits, const SheetFn& each) {
  struct SheetRef {
    std::string name, rel_id;
  };
  std::vector<SheetRef> sheets;
  auto wb = stream_records(zip, workbook_part, [&](std::uint32_t type, std::string_view body) {
    if (type == kBundleSh) {
      // The strings start after eight bytes that aren't needed here, relationship id first and
      // then name; wide_string moves `at` from one to the other.
      std::size_t at = 8;
      auto rel = wide_string(body, at);
      auto name = wide_string(body, at);
      if (rel && name) sheets.push_back({*name, *rel});
    }
    return true;
  });
  if (!wb) return wb;
  auto rels = read_rels(zip, workbook_part);

  // Shared strings packed in one buffer, as for xlsx.
  std::string sst_text;
  std::vector<std::size_t> sst_ends;
  if (const Rel* r = rel_of_type(rels, "/sharedStrings"); r && zip.has(r->target)) {
    auto s = stream_records(zip, r->target, [&](std::uint32_t type, std::string_view body) {
      if (type == kSstItem) {
        std::size_t at = 1;  // the RichStr flags
        if (auto t = wide_string(body, at)) sst_text += *t;
        // An end is recorded even when the string can't be decoded. Skipping it would shift every
        // later index by one.
        sst_ends.push_back(sst_text.size());
      }
      return true;
    });
    if (!s)
      return zip.over_budget() ? s
                               : std::unexpected("its shared strings can't be read: " + s.error());
  }
  auto shared = [&](std::uint32_t i) -> std::string {
    if (i >= sst_ends.size()) return {};
    std::size_t begin = i ? sst_ends[i - 1] : 0;
    return sst_text.substr(begin, sst_ends[i] - begin);
  };

  Budget budget;
  for (const auto& ref : sheets) {
    const Rel* rel = nullptr;
    // There is no early exit, so with duplicate ids the last relationship wins.
    for (const auto& r : rels)
      if (r.id == ref.rel_id) rel = &r;
    if (!rel || !zip.has(rel->target)) continue;
    SheetBuilder b(ref.name, limits, budget);
    std::uint64_t row = 0;
    bool over_cap = false;
    auto r = stream_records(zip, rel->target, [&](std::uint32_t type, std::string_view body) {
      if (type == kRowHdr) {
        // Cell records carry only their column, so the row comes from the latest row header.
        row = le32(body, 0);
        return true;
      }
      // The column takes the first four bytes and the value starts at byte 8, so a shorter body
      // can't be a usable cell.
      if (type < kCellRk || type > kFmlaError || body.size() < 8) return true;
      std::uint64_t col = le32(body, 0);
      std::optional<std::string> text;
      std::size_t at = 8;
      switch (type) {
        case kCellRk:
          text = number_text(rk_value(le32(body, 8)));
          break;
        case kCellReal:
        case kFmlaNum:
          text = number_text(le_double(body, 8));
          break;
        case kCellBool:
        case kFmlaBool:
          text = body.size() > 8 && body[8] ? "true" : "false";
          break;
        case kCellError:
        case kFmlaError:
          text = cell_error_text(body.size() > 8 ? static_cast<unsigned char>(body[8]) : 0xFF);
          break;
        case kCellSt:
        case kFmlaString:
          text = wide_string(body, at);
          break;
        case kCellIsst:
          text = shared(le32(body, 8));
          break;
        default:
          break;
      }
      // Returning false alone would look like a normal end of the sheet; over_cap tells the code
      // below why it stopped.
      if (text && !b.add(row, col, *text)) {
        over_cap = true;
        return false;
      }
      return true;
    });
    // The two limits are tested before `r` because they fail the whole workbook, while any other
    // error only drops this sheet.
    if (over_cap) return std::unexpected(too_many_cells_text(limits));
    if (zip.over_budget())
      return std::unexpected(r ? over_budget_text(limits.max_unpacked) : r.error());
    if (!r) continue;
    // The callback can end the read early, and that still counts as success.
    if (!each(std::move(b).finish())) break;
  }
  return {};
}

}  // namespace rz::workbook
