// The readers of each workbook family, behind read_workbook.
#pragma once

#include "core/agent/workbook/workbook.h"
#include "core/agent/workbook/zip.h"

namespace rz::workbook {

std::expected<void, std::string> read_xlsx(ZipArchive& zip, const Limits& limits, const SheetFn& each);
std::expected<void, std::string> read_ods(ZipArchive& zip, const Limits& limits, const SheetFn& each);
std::expected<void, std::string> read_xls(std::string_view bytes, const Limits& limits, const SheetFn& each);

}  // namespace rz::workbook
