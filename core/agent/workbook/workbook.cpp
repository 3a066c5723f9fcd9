// The family of a workbook told from its bytes: a compound file is an xls;
// a ZIP archive is Office Open when it holds a package's relationships or
// the usual workbook part (binary when that part is an xlsb's), else
// OpenDocument when it holds a content part.
#include "core/agent/workbook/workbook.h"

#include "core/agent/workbook/readers.h"
#include "core/agent/workbook/relationships.h"

namespace rz::workbook {

std::expected<void, std::string> read_workbook(std::string_view bytes, const Limits& limits,
                                               const SheetFn& each) {
  static constexpr std::string_view kCfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (bytes.starts_with(kCfb)) return read_xls(bytes, limits, each);
  if (!bytes.starts_with("PK")) return std::unexpected("not a workbook (xlsx, xls or ods)");
  auto zip = ZipArchive::open(bytes, limits.max_unpacked);
  if (!zip) return std::unexpected(zip.error());
  if (zip->has("xl/workbook.xml") || zip->has("_rels/.rels")) {
    const std::string part = office_document_part(*zip);
    if (part.ends_with(".bin")) return read_xlsb(*zip, part, limits, each);
    return read_xlsx(*zip, part, limits, each);
  }
  if (zip->has("content.xml")) return read_ods(*zip, limits, each);
  return std::unexpected("a ZIP archive without a workbook in it");
}

}  // namespace rz::workbook
