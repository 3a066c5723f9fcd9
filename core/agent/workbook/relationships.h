// Package relationships (OPC), shared by the two Office Open readers: the
// relationship parts read whole under a size cap, their targets resolved
// to part names, and the part the package names as its workbook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/workbook/zip.h"

namespace rz::workbook {

// The cap of a part read whole (relationships, the workbook's sheet list).
inline constexpr std::uint64_t kSmallPart = 8 * 1024 * 1024;

struct Rel {
  std::string id, type, target;  // target resolved to a part name
};
// A relationship target resolved against the folder of the part that holds
// it ("/xl/x.xml" is absolute; "." and ".." segments are folded in).
std::string resolve(std::string_view base_dir, std::string_view target);
// The folder of a part name with its trailing slash ("" at the top).
std::string dir_of(std::string_view part);
// The internal relationships of a part ("" for the package itself); none
// when its relationship part is missing or unreadable.
std::vector<Rel> read_rels(ZipArchive& zip, const std::string& part);
// The answer points into `rels`, which must outlive it: a temporary list
// is refused.
const Rel* rel_of_type(const std::vector<Rel>& rels, std::string_view suffix);
const Rel* rel_of_type(std::vector<Rel>&& rels, std::string_view suffix) = delete;

// The workbook part the package's officeDocument relationship names, or
// "xl/workbook.xml" when it names none. A name ending in ".bin" is a
// binary (xlsb) workbook.
std::string office_document_part(ZipArchive& zip);

}  // namespace rz::workbook
