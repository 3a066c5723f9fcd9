// Small workbooks written by the tests themselves: xlsx and ods from XML
// texts packed with libzip, xls through Debian's xlwt.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rz::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A ZIP archive of the parts, deflated.
inline std::string make_zip(const Parts& parts) {
  TempDir dir("rz-zip");
  auto path = (dir.path() / "a.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : parts) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the
    // archive is closed, so the bodies must stay alive and unchanged until then; the loop binds
    // references into parts, not copies.
    zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 9);
  }
  // The archive is written to disk here, so reading the file back has to come after this call, and
  // before the temporary folder goes out of scope.
  zip_close(za);
  return read_file_bytes(path);
}

// An xlsx of sheets given as (name, <sheetData> inner XML), with shared
// strings; sheet parts are numbered backwards so that workbook order and
// part order differ.
inline std::string make_xlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                             const std::vector<std::string>& shared = {},
                             const std::string& dimension = "") {
  std::string wb =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  Parts parts;
  // With two sheets, the first in the list becomes sheet2.xml with rId2 and the second sheet1.xml
  // with rId1. A reader that goes by part number instead of following the relationships gets them
  // swapped. Names and cell XML are pasted in without escaping, so callers pass text that is
  // already valid XML. The dimension text is the same for every sheet and stands before its
  // sheetData.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(sheets.size() - i);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels +=
        "<Relationship Id=\"rId" + n +
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet" +
        n + ".xml\"/>";
    // Sheets open with a byte-order mark, as some writers put there.
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     "\xEF\xBB\xBF<?xml version=\"1.0\"?><worksheet "
                     "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                         dimension + "<sheetData>" + sheets[i].second +
                         "</sheetData></worksheet>"});
  }
  wb += "</sheets></workbook>";
  // The id rIdS cannot clash with the numbered sheet ids. The shared strings part is written even
  // when the list is empty, so this target always exists.
  rels +=
      "<Relationship Id=\"rIdS\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  std::string sst =
      "<?xml version=\"1.0\"?><sst "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // One item per string in the order given, so a cell refers to a string by its position in the
  // list, counted from 0.
  for (const auto& s : shared) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  // Readers start from this part to find the workbook. Its target is relative to the package root,
  // while the targets in the workbook's own relationships are relative to xl/.
  parts.push_back(
      {"_rels/.rels",
       "<?xml version=\"1.0\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"});
  parts.push_back({"xl/workbook.xml", wb});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  parts.push_back({"xl/sharedStrings.xml", sst});
  return make_zip(parts);
}

// An ods of tables given as (name, inner XML of <table:table>).
inline std::string make_ods(const std::vector<std::pair<std::string, std::string>>& tables) {
  // The prefixes declared here are the ones a table's inner XML can use; any other must be
  // declared in that XML itself.
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\">"
      "<office:body><office:spreadsheet>";
  for (const auto& [name, body] : tables)
    content += "<table:table table:name=\"" + name + "\">" + body + "</table:table>";
  content += "</office:spreadsheet></office:body></office:document-content>";
  return make_zip(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// One BIFF12 record: type and size as 7-bit groups, then the body.
inline std::string biff12(std::uint32_t type, const std::string& body) {
  // Groups go out lowest first, and the high bit marks that another follows: 156 becomes 9C 01,
  // while 19 stays the single byte 13. The loop runs at least once, so an empty body still gets
  // its size byte 00.
  std::string out;
  auto varint = [&](std::uint32_t v) {
    do {
      unsigned char c = v & 0x7F;
      v >>= 7;
      out += static_cast<char>(v ? c | 0x80 : c);
    } while (v);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(body.size()));
  return out + body;
}
// Lowest byte first, whatever the byte order of the machine: 1 becomes 01 00 00 00.
inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// An XLWideString of UTF-16 units.
inline std::string wide(const std::u16string& text) {
  // The length counts UTF-16 units, not bytes: "Bin" is 3 as four bytes, then six bytes of text. A
  // character outside the basic plane counts as two.
  std::string s = le32(static_cast<std::uint32_t>(text.size()));
  for (char16_t u : text) s += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  return s;
}

// An xlsb of one sheet "Bin" whose records are given, with shared strings.
inline std::string make_xlsb(const std::string& sheet_records,
                             const std::vector<std::u16string>& shared) {
  std::string sst;
  // Each string is a record of its own, a zero byte before the text, in the order of the list.
  for (const auto& t : shared) sst += biff12(19, std::string(1, '\0') + wide(t));
  const std::string rel_type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The given sheet records are placed between the sheet's opening and closing records, so each
  // must already be framed by biff12. The id rId1 in the workbook record has to match the one in
  // the workbook's relationships; the rId1 in the package relationships is separate, as ids are
  // scoped to their own file.
  return make_zip(
      {{"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
            rel_type +
            "officeDocument\" Target=\"xl/workbook.bin\"/>"
            "</Relationships>"},
       {"xl/_rels/workbook.bin.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
            rel_type +
            "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
            "<Relationship Id=\"rId2\" Type=\"" +
            rel_type +
            "sharedStrings\" Target=\"sharedStrings.bin\"/>"
            "</Relationships>"},
       {"xl/workbook.bin", biff12(131, "") + biff12(143, "") +
                               biff12(156, le32(0) + le32(1) + wide(u"rId1") + wide(u"Bin")) +
                               biff12(144, "") + biff12(132, "")},
       {"xl/sharedStrings.bin", biff12(159, le32(0) + le32(0)) + sst + biff12(160, "")},
       {"xl/worksheets/sheet1.bin",
        biff12(129, "") + biff12(145, "") + sheet_records + biff12(146, "") + biff12(130, "")}});
}

// Runs a Python snippet with Debian's python3 (where xlwt lives) that
// writes an xls to the path in OUT; the file's bytes, or empty when
// python3 or xlwt are missing.
inline std::string make_xls(const std::string& script) {
  TempDir dir("rz-xls");
  auto out = dir.path() / "w.xls";
  auto py = dir.path() / "w.py";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before Python starts. OUT is written as a plain quoted literal, so the path must hold no
  // quotes or backslashes.
  std::ofstream(py) << "import xlwt\nOUT = " << '"' << out.string() << '"' << "\n"
                    << script << "\n";
  std::string cmd = "/usr/bin/python3 " + py.string() + " 2>/dev/null";
  // A snippet that raises an exception also exits with a non-zero status and gives the same empty
  // result as a missing xlwt, with its message discarded.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file_bytes(out);
}

}  // namespace rz::testing
