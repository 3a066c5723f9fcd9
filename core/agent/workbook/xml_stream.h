// An XML reader fed in chunks, for the parts of a workbook that hold its
// cells. A DOM of a sheet costs several times the sheet's text; this reader
// holds at most one tag (bounded) and hands text on as it arrives, so a
// sheet is read in the memory of its chunk. It knows what workbook parts
// use: elements, attributes, character and the five predefined entity
// references, CDATA; comments, processing instructions and the document
// type are skipped (no entity of a document type is ever expanded).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::workbook {

// Attributes of one start tag: qualified name, decoded value.
using XmlAttrs = std::vector<std::pair<std::string_view, std::string>>;

// The value of the attribute with this qualified name, or null.
const std::string* xml_attr(const XmlAttrs& attrs, std::string_view name);
// The name without its namespace prefix.
std::string_view xml_local(std::string_view qname);

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view qname, const XmlAttrs& attrs) = 0;
  virtual void end(std::string_view qname) = 0;
  // Decoded text, possibly in several pieces for one run of text.
  virtual void text(std::string_view piece) = 0;
  // Lets the handler stop the read early (say, once it has what it needs).
  virtual bool done() const { return false; }
};

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& h) : h_(h) {}
  // False once the handler is done; an error for malformed input.
  std::expected<bool, std::string> feed(std::string_view chunk);
  // The end of input: what is left must be complete and every element closed.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> run(bool at_end);
  std::expected<void, std::string> tag(std::string_view body);
  std::expected<void, std::string> flush_text(std::string_view raw);

  XmlHandler& h_;
  std::string buf_;
  std::size_t depth_ = 0;
  bool seen_root_ = false;
  bool started_ = false;
  std::vector<std::string> open_;  // names of the open elements
};

// Reads a whole document through a handler.
std::expected<void, std::string> xml_parse(std::string_view doc, XmlHandler& h);

}  // namespace rz::workbook
