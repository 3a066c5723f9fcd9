// The readers of each workbook family, behind read_workbook.
#pragma once

#include "core/agent/workbook/workbook.h"
#include "core/agent/workbook/zip.h"

namespace rz::workbook {

// Package relationships (OPC), shared by the two Office Open readers.
struct Rel {
  std::string id, type, target;  // target resolved to a part name
};
std::string resolve(std::string_view base_dir, std::string_view target);
std::string dir_of(std::string_view part);
// The internal relationships of a part ("" for the package itself).
std::vector<Rel> read_rels(ZipArchive& zip, const std::string& part);
// The answer points into `rels`, which must outlive it: a temporary list
// is refused.
const Rel* rel_of_type(const std::vector<Rel>& rels, std::string_view suffix);
const Rel* rel_of_type(std::vector<Rel>&& rels, std::string_view suffix) = delete;

std::expected<void, std::string> read_xlsb(ZipArchive& zip, const std::string& workbook_part,
                                           const Limits& limits, const SheetFn& each);
std::expected<void, std::string> read_xlsx(ZipArchive& zip, const Limits& limits,
                                           const SheetFn& each);
std::expected<void, std::string> read_ods(ZipArchive& zip, const Limits& limits,
                                          const SheetFn& each);
std::expected<void, std::string> read_xls(std::string_view bytes, const Limits& limits,
                                          const SheetFn& each);

}  // namespace rz::workbook
