// Package relationships: each relationship part is small and read whole
// with pugixml; external targets (links out of the package) are left out.
#include "core/agent/workbook/relationships.h"

#include <pugixml.hpp>

#include "core/agent/workbook/xml_stream.h"

namespace rz::workbook {

// Splits the joined path at slashes and rebuilds it: base "xl/" with "../docProps/app.xml" gives
// "docProps/app.xml". Empty segments vanish, so doubled slashes collapse.
std::string resolve(std::string_view base_dir, std::string_view target) {
  std::string path = target.starts_with('/') ? std::string(target.substr(1))
                                             : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." at the top is dropped, so the result never climbs above the package root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string dir_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::vector<Rel> read_rels(ZipArchive& zip, const std::string& part) {
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; the empty name gives "_rels/.rels".
  std::string rels_name = dir_of(part) + "_rels/" + part.substr(dir_of(part).size()) + ".rels";
  std::vector<Rel> out;
  auto text = zip.read(rels_name, kSmallPart);
  if (!text) return out;
  pugi::xml_document doc;
  if (!doc.load_buffer(text->data(), text->size())) return out;
  for (auto r : doc.document_element().children()) {
    if (xml_local(r.name()) != "Relationship") continue;
    // A missing TargetMode reads as an empty string and so counts as internal.
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    out.push_back({r.attribute("Id").value(), r.attribute("Type").value(),
                   resolve(dir_of(part), r.attribute("Target").value())});
  }
  return out;
}

// Matching by ending accepts the differing URI prefixes of transitional and strict Office Open
// files. The first match wins; null means none.
const Rel* rel_of_type(const std::vector<Rel>& rels, std::string_view suffix) {
  for (const auto& r : rels)
    if (std::string_view(r.type).ends_with(suffix)) return &r;
  return nullptr;
}

std::string office_document_part(ZipArchive& zip) {
  // The list needs a name: the overload taking a temporary is deleted, because the returned
  // pointer refers into the list.
  const auto package_rels = read_rels(zip, "");
  if (const Rel* r = rel_of_type(package_rels, "/officeDocument")) return r->target;
  return "xl/workbook.xml";
}

}  // namespace rz::workbook
