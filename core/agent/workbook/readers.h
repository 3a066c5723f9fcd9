// The readers of each workbook family, behind read_workbook.
#pragma once

#include "core/agent/workbook/workbook.h"
#include "core/agent/workbook/zip.h"

namespace rz::workbook {

// Each reader is handed the archive (or the bytes) read_workbook found to
// be of its family; the two Office Open readers get the workbook part the
// package names (relationships.h).
std::expected<void, std::string> read_xlsb(ZipArchive& zip, const std::string& workbook_part,
                                           const Limits& limits, const SheetFn& each);
std::expected<void, std::string> read_xlsx(ZipArchive& zip, const std::string& workbook_part,
                                           const Limits& limits, const SheetFn& each);
std::expected<void, std::string> read_ods(ZipArchive& zip, const Limits& limits,
                                          const SheetFn& each);
std::expected<void, std::string> read_xls(std::string_view bytes, const Limits& limits,
                                          const SheetFn& each);

}  // namespace rz::workbook
