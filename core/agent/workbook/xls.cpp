// BIFF workbooks (xls) through FreeXL. FreeXL allocates every sheet's
// declared range up front when it opens a file (a 6 KB file declaring
// 65536 × 256 cells costs it over 250 MB), so before FreeXL sees the file
// its workbook stream is walked here: the compound-file container is
// followed to the stream, and each sheet's declared dimensions and the
// highest row and column of its cell records are summed. A file whose
// sheets come to more than the cap is refused without being opened.
#include <freexl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "base/text.h"
#include "core/agent/workbook/readers.h"
#include "core/agent/workbook/sheet_builder.h"

namespace rz::workbook {

namespace {

std::uint32_t u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return u16(b, at) | u16(b, at + 2) << 16;
}

constexpr std::uint32_t kEnd = 0xFFFFFFFE;

// The workbook stream of a compound file, or an error text.
std::expected<std::string, std::string> workbook_stream(std::string_view f) {
  if (f.size() < 512) return std::unexpected("the file is truncated");
  std::uint32_t shift = u16(f, 0x1E), mini_shift = u16(f, 0x20);
  if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected("not a compound file");
  std::size_t ssize = std::size_t{1} << shift;
  std::size_t nsect = (f.size() + ssize - 1) / ssize;  // an upper bound on any chain's length
  auto sector = [&](std::uint32_t n) -> std::string_view {
    std::size_t at = (std::size_t{n} + 1) * ssize;
    if (n >= nsect || at >= f.size()) return {};
    return f.substr(at, std::min(ssize, f.size() - at));
  };
  // The FAT, from the header's list and the chain of further list sectors.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) fat_sectors.push_back(u32(f, 0x4C + 4 * i));
  std::uint32_t difat = u32(f, 0x44);
  for (std::size_t steps = 0; difat < kEnd - 1 && steps < nsect; ++steps) {
    std::string_view s = sector(difat);
    if (s.empty()) break;
    for (std::size_t i = 0; i + 1 < ssize / 4; ++i) fat_sectors.push_back(u32(s, 4 * i));
    difat = u32(s, ssize - 4);
  }
  std::vector<std::uint32_t> fat;
  for (std::uint32_t fs : fat_sectors) {
    if (fs >= kEnd - 1 || fat.size() > nsect) continue;
    std::string_view s = sector(fs);
    for (std::size_t i = 0; i < s.size() / 4; ++i) fat.push_back(u32(s, 4 * i));
  }
  auto read_chain = [&](std::uint32_t start, std::size_t limit) -> std::string {
    std::string out;
    for (std::size_t steps = 0; start < kEnd - 1 && steps <= nsect && out.size() < limit; ++steps) {
      std::string_view s = sector(start);
      if (s.empty()) break;
      out.append(s);
      start = start < fat.size() ? fat[start] : kEnd;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
  };
  std::string dir = read_chain(u32(f, 0x30), f.size());
  std::size_t found = std::string::npos;
  for (std::size_t e = 0; e + 128 <= dir.size(); e += 128) {
    std::size_t len = u16(dir, e + 0x40);
    if (dir[e + 0x42] != 2 || len < 2 || len > 64) continue;
    std::string name;
    for (std::size_t i = 0; i + 2 < len; i += 2) name += static_cast<char>(dir[e + i]);
    if (name == "Workbook" || name == "Book") {
      found = e;
      if (name == "Workbook") break;
    }
  }
  if (found == std::string::npos) return std::unexpected("no workbook stream in the file");
  std::uint32_t start = u32(dir, found + 0x74);
  std::size_t size = u32(dir, found + 0x78);
  if (size >= u32(f, 0x38) || size >= 4096) return read_chain(start, size);
  // Small streams live in the mini stream, in 64-byte sectors.
  std::string mini = read_chain(u32(dir, 0x74), u32(dir, 0x78));
  std::string minifat = read_chain(u32(f, 0x3C), f.size());
  std::string out;
  for (std::size_t steps = 0; start < kEnd - 1 && steps <= mini.size() / 64 && out.size() < size;
       ++steps) {
    std::size_t at = std::size_t{start} * 64;
    if (at >= mini.size()) break;
    out.append(std::string_view(mini).substr(at, 64));
    start = u32(minifat, 4 * std::size_t{start});
    if (4 * std::size_t{start} + 4 > minifat.size()) start = kEnd;
  }
  if (out.size() > size) out.resize(size);
  return out;
}

// What the walk of the workbook stream finds. FreeXL reports a boolean
// cell as the number 1 or 0 and an error cell as empty; their true texts
// are taken from the records here, per sheet name.
struct BiffScan {
  // Cells the sheets make FreeXL allocate: for each sheet, (highest row +
  // 1) × (highest column + 1) over its declared dimensions and its cells.
  std::uint64_t declared_cells = 0;
  std::map<std::string, std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>> typed;
};

// A BOUNDSHEET's name (BIFF8: compressed Latin-1 or UTF-16LE; BIFF5 taken
// as Latin-1).
std::string sheet_name(std::string_view body) {
  std::size_t n = body.size() > 6 ? static_cast<unsigned char>(body[6]) : 0;
  std::string out;
  bool biff8 = body.size() >= 8 + n && body.size() != 7 + n;
  bool wide = biff8 && (body[7] & 1);
  std::size_t at = biff8 ? 8 : 7;
  for (std::size_t i = 0; i < n && at + (wide ? 2 : 1) <= body.size(); ++i) {
    char32_t u = static_cast<unsigned char>(body[at]);
    if (wide) u |= static_cast<char32_t>(static_cast<unsigned char>(body[at + 1])) << 8;
    at += wide ? 2 : 1;
    append_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

BiffScan scan_workbook(std::string_view wb) {
  BiffScan scan;
  std::map<std::uint32_t, std::string> names;  // sheet BOF offset -> name
  std::uint64_t rows = 0, cols = 0;
  bool in_sheet = false;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>* typed = nullptr;
  auto close = [&] {
    scan.declared_cells += rows * cols;
    rows = cols = 0;
  };
  for (std::size_t at = 0; at + 4 <= wb.size();) {
    std::uint32_t type = u16(wb, at), len = u16(wb, at + 2);
    std::string_view body = wb.substr(at + 4, std::min<std::size_t>(len, wb.size() - at - 4));
    std::size_t here = at;
    at += 4 + len;
    switch (type) {
      case 0x0085:  // BOUNDSHEET
        names[u32(body, 0)] = sheet_name(body);
        break;
      case 0x0809: {  // BOF
        if (in_sheet) close();
        in_sheet = u16(body, 2) == 0x0010;
        auto n = names.find(static_cast<std::uint32_t>(here));
        typed = in_sheet && n != names.end() ? &scan.typed[n->second] : nullptr;
        break;
      }
      case 0x000A:  // EOF
        if (in_sheet) close();
        in_sheet = false;
        typed = nullptr;
        break;
      case 0x0200:  // DIMENSIONS
        if (body.size() >= 14) {
          rows = std::max<std::uint64_t>(rows, u32(body, 4));
          cols = std::max<std::uint64_t>(cols, u16(body, 10));
        } else if (body.size() >= 10) {
          rows = std::max<std::uint64_t>(rows, u16(body, 2));
          cols = std::max<std::uint64_t>(cols, u16(body, 6));
        }
        break;
      case 0x0203:
      case 0x00FD:
      case 0x027E:
      case 0x0201:
      case 0x0006:
      case 0x0205:
      case 0x0204:
      case 0x00D6:
      case 0x00BD:
      case 0x00BE: {
        if (body.size() < 4) break;
        std::uint32_t row = u16(body, 0), col = u16(body, 2);
        std::uint64_t last_col = col;
        if ((type == 0x00BD || type == 0x00BE) && body.size() >= 6)
          last_col = u16(body, body.size() - 2);
        rows = std::max<std::uint64_t>(rows, row + 1ull);
        cols = std::max<std::uint64_t>(cols, last_col + 1);
        if (!typed) break;
        // BOOLERR, and a formula whose cached result is a boolean or an error.
        std::optional<bool> error;
        unsigned char value = 0;
        if (type == 0x0205 && body.size() >= 8) {
          error = body[7] != 0;
          value = static_cast<unsigned char>(body[6]);
        } else if (type == 0x0006 && body.size() >= 14 && u16(body, 12) == 0xFFFF &&
                   (body[6] == 1 || body[6] == 2)) {
          error = body[6] == 2;
          value = static_cast<unsigned char>(body[8]);
        }
        if (error)
          (*typed)[{row, col}] = *error ? cell_error_text(value) : value ? "true" : "false";
        break;
      }
      default:
        break;
    }
  }
  if (in_sheet) close();
  return scan;
}

// A temporary copy for FreeXL, which reads only from a path; removed when
// the reader is done.
struct TempCopy {
  std::string path;
  ~TempCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::expected<void, std::string> write_temp(std::string_view bytes, TempCopy& out) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "rz-xls-XXXXXX").string();
  if (ec) tmpl = "/tmp/rz-xls-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(std::string("no temporary file: ") + std::strerror(errno));
  out.path = tmpl;
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("no temporary file: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

struct FreeXl {
  const void* h = nullptr;
  ~FreeXl() {
    if (h) freexl_close(h);
  }
};

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_INSUFFICIENT_MEMORY:
      return "not enough memory";
    case FREEXL_INVALID_CHARACTER:
    case FREEXL_UNSUPPORTED_CHARSET:
      return "its text can't be converted";
    default:
      return "the xls file is damaged (FreeXL error " + std::to_string(code) + ")";
  }
}

}  // namespace

std::expected<void, std::string> read_xls(std::string_view bytes, const Limits& limits,
                                          const SheetFn& each) {
  auto wb = workbook_stream(bytes);
  if (!wb) return std::unexpected(wb.error());
  BiffScan scan = scan_workbook(*wb);
  if (scan.declared_cells > limits.max_declared_cells)
    return std::unexpected("its sheets declare more than " +
                           std::to_string(limits.max_declared_cells) + " cells");
  TempCopy tmp;
  if (auto w = write_temp(bytes, tmp); !w) return w;
  FreeXl x;
  if (int rc = freexl_open(tmp.path.c_str(), &x.h); rc != FREEXL_OK)
    return std::unexpected(freexl_text(rc));
  unsigned int count = 0, password = 0;
  if (freexl_get_info(x.h, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK &&
      password == FREEXL_BIFF_OBFUSCATED)
    return std::unexpected("the workbook is password-protected");
  if (int rc = freexl_get_info(x.h, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK)
    return std::unexpected(freexl_text(rc));
  Budget budget;
  for (unsigned short i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(x.h, i, &name) != FREEXL_OK) continue;
    if (freexl_select_active_worksheet(x.h, i) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(x.h, &rows, &cols) != FREEXL_OK) continue;
    SheetBuilder b(name ? name : "", limits, budget);
    auto typed = scan.typed.find(name ? name : "");
    for (unsigned int r = 0; r < rows; ++r)
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(x.h, r, c, &v) != FREEXL_OK) continue;
        std::string text;
        if (typed != scan.typed.end())
          if (auto t = typed->second.find({r, c}); t != typed->second.end()) {
            if (!b.add(r, c, t->second)) return std::unexpected(too_many_cells_text(limits));
            continue;
          }
        switch (v.type) {
          case FREEXL_CELL_INT:
            text = std::to_string(v.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            text = number_text(v.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            text = v.value.text_value ? v.value.text_value : "";
            break;
          default:
            continue;
        }
        if (!b.add(r, c, text)) return std::unexpected(too_many_cells_text(limits));
      }
    if (!each(std::move(b).finish())) break;
  }
  return {};
}

}  // namespace rz::workbook
