/*
 * Parses XML incrementally and reports it to an XmlHandler as start, end and text calls. feed
 * appends a chunk to buf_, and run consumes the complete tokens there, sending text to flush_text
 * and tags to tag; an unfinished token stays in buf_ for the next feed. The stack open_ checks
 * that end tags match and tells content inside the root from content outside it. Callers feed all
 * chunks in order and then call finish, which rejects leftovers unless the handler stopped early.
 * An error ends the parse, with no recovery.
 */
#include "core/agent/workbook/xml_stream.h"

#include <charconv>

#include "base/text.h"

namespace rz::workbook {

namespace {

// Longest tag, comment or CDATA section held while waiting for its end,
// and the deepest nesting: far beyond what a workbook writes, far below
// what could strain memory.
constexpr std::size_t kMaxPending = 8 * 1024 * 1024;
constexpr std::size_t kMaxDepth = 512;

std::unexpected<std::string> bad(std::string what) {
  return std::unexpected("the XML is not well-formed (" + std::move(what) + ")");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends `raw` with its references decoded.
std::expected<void, std::string> decode(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t semi = raw.find(';', amp);
    // run holds back a reference cut by a chunk, so one without its semicolon here is an error in
    // the document.
    if (semi == std::string_view::npos) return bad("an unterminated reference");
    std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      // For "#x41" the digits are "41" in base 16, giving 65, the letter A; "#65" gives the same
      // in base 10.
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The pointer test catches trailing junk such as "65z", and `ec` catches overflow. Zero and
      // surrogates are not characters that XML allows.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return bad("a bad character reference");
      append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return bad("an unknown entity &" + std::string(ref.substr(0, 32)) + ";");
    }
    i = semi + 1;
  }
  return {};
}

}  // namespace

const std::string* xml_attr(const XmlAttrs& attrs, std::string_view name) {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

std::string_view xml_local(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Outside the root only whitespace is allowed, and it is dropped without reaching the handler.
std::expected<void, std::string> XmlStream::flush_text(std::string_view raw) {
  if (raw.empty()) return {};
  if (open_.empty()) {
    for (char c : raw)
      if (!is_space(c)) return bad("text outside the root element");
    return {};
  }
  std::string text;
  if (auto d = decode(raw, text); !d) return d;
  h_.text(text);
  return {};
}

// Takes what stands between '<' and '>'. The handler is called only once the whole tag has been
// checked, so a malformed tag causes no start or end call.
std::expected<void, std::string> XmlStream::tag(std::string_view body) {
  if (body.starts_with('/')) {
    std::string_view name = body.substr(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty() || open_.back() != name) return bad("a mismatched end tag");
    open_.pop_back();
    h_.end(name);
    return {};
  }
  // The slash of <a/> is removed first so that it can't end up in the name or be read as an
  // attribute.
  bool empty = body.ends_with('/');
  if (empty) body.remove_suffix(1);
  std::size_t i = 0;
  while (i < body.size() && !is_space(body[i])) ++i;
  std::string_view name = body.substr(0, i);
  if (name.empty()) return bad("a tag without a name");
  if (open_.empty() && seen_root_) return bad("a second root element");
  XmlAttrs attrs;
  while (i < body.size()) {
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size()) break;
    std::size_t k = i;
    while (i < body.size() && body[i] != '=' && !is_space(body[i])) ++i;
    std::string_view key = body.substr(k, i - k);
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size() || body[i] != '=') return bad("an attribute without a value");
    ++i;
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size() || (body[i] != '"' && body[i] != '\''))
      return bad("an unquoted attribute");
    char q = body[i++];
    // Searches only for the quote that opened the value, so the other kind may appear inside it.
    std::size_t close = body.find(q, i);
    if (close == std::string_view::npos) return bad("an unterminated attribute");
    std::string value;
    if (auto d = decode(body.substr(i, close - i), value); !d) return d;
    // The key is a view into the buffer and the value an owned string, so a handler that needs a
    // key after start returns must copy it.
    attrs.emplace_back(key, std::move(value));
    i = close + 1;
  }
  // The test comes before the start call and also covers self-closing elements, which never enter
  // open_.
  if (open_.size() >= kMaxDepth) return bad("elements nested too deeply");
  seen_root_ = true;
  h_.start(name, attrs);
  if (empty)
    h_.end(name);
  else
    open_.emplace_back(name);
  return {};
}

std::expected<void, std::string> XmlStream::run(bool at_end) {
  std::size_t pos = 0;
  std::string_view b = buf_;
  // done is asked before each token, so a handler that has stopped gets no events from later ones.
  while (pos < b.size() && !h_.done()) {
    if (b[pos] != '<') {
      std::size_t lt = b.find('<', pos);
      if (lt == std::string_view::npos) {
        std::size_t keep = b.size();
        if (!at_end) {
          // Hold back a reference cut by the chunk's end.
          std::size_t amp = b.rfind('&');
          // With "x &am" in the buffer, "x " goes out now and "&am" waits for the rest. At the end
          // of input nothing is held back, and decode reports the cut reference.
          if (amp != std::string_view::npos && amp >= pos &&
              b.find(';', amp) == std::string_view::npos)
            keep = amp;
        }
        if (auto f = flush_text(b.substr(pos, keep - pos)); !f) return f;
        pos = keep;
        break;
      }
      if (auto f = flush_text(b.substr(pos, lt - pos)); !f) return f;
      pos = lt;
      continue;
    }
    std::string_view rest = b.substr(pos);
    std::size_t end = std::string_view::npos, skip = 0;
    bool is_tag = false, cdata = false;
    if (rest.starts_with("<!--")) {
      // The search starts after the opening marker, so its own dashes can't serve as part of the
      // end.
      end = rest.find("-->", 4), skip = 3;
    } else if (rest.starts_with("<![CDATA[")) {
      end = rest.find("]]>", 9), skip = 3, cdata = true;
    } else if (rest.starts_with("<?")) {
      end = rest.find("?>", 2), skip = 2;
    } else if (rest.starts_with("<!")) {
      std::size_t gt = rest.find('>');
      // A '[' before the first '>' means the document type has an internal subset, whose
      // declarations contain '>' themselves; the end is then "]>".
      std::size_t br = rest.find('[');
      if (br != std::string_view::npos && (gt == std::string_view::npos || br < gt))
        end = rest.find("]>", br), skip = 2;
      else
        end = gt, skip = 1;
    } else if (rest.size() < 9 && (std::string_view("<![CDATA[").starts_with(rest) ||
                                   std::string_view("<!--").starts_with(rest))) {
      end = std::string_view::npos;  // a marker cut by the chunk's end
    } else {
      // Tracks the open quote so that a '>' inside an attribute value doesn't end the tag.
      char q = 0;
      for (std::size_t i = 1; i < rest.size(); ++i) {
        char c = rest[i];
        if (q) {
          if (c == q) q = 0;
        } else if (c == '"' || c == '\'') {
          q = c;
        } else if (c == '>') {
          end = i;
          break;
        } else if (c == '<') {
          return bad("a '<' inside a tag");
        }
      }
      skip = 1, is_tag = true;
    }
    if (end == std::string_view::npos) {
      if (at_end) return bad("the document ends inside a tag");
      // pos stays on the '<', so the next feed scans this token again from its start.
      break;
    }
    if (is_tag) {
      if (auto t = tag(rest.substr(1, end - 1)); !t) return t;
    } else if (cdata) {
      if (open_.empty()) return bad("CDATA outside the root element");
      h_.text(rest.substr(9, end - 9));
    }
    // `end` is relative to `rest`, and `skip` is the length of the closing marker: for "<a>" end
    // is 2 and skip 1, so pos moves by 3.
    pos += end + skip;
  }
  buf_.erase(0, pos);
  // Measured after consumed tokens are erased, so a large chunk of complete tags passes and only
  // what is left counts.
  if (buf_.size() > kMaxPending) return bad("a tag longer than 8 MB");
  return {};
}

std::expected<bool, std::string> XmlStream::feed(std::string_view chunk) {
  if (h_.done()) return false;
  buf_.append(chunk);
  // A byte-order mark before the declaration, as some writers put there.
  if (!started_ && buf_.size() >= 3) {
    started_ = true;
    if (buf_.starts_with("\xEF\xBB\xBF")) buf_.erase(0, 3);
  }
  if (auto r = run(false); !r) return std::unexpected(r.error());
  return !h_.done();
}

std::expected<void, std::string> XmlStream::finish() {
  if (auto r = run(true); !r) return r;
  // Must precede the checks below: a handler that stopped early normally leaves elements open.
  if (h_.done()) return {};
  if (!open_.empty()) return bad("the document ends before </" + open_.back() + ">");
  if (!seen_root_) return bad("no root element");
  return {};
}

std::expected<void, std::string> xml_parse(std::string_view doc, XmlHandler& h) {
  XmlStream s(h);
  if (auto r = s.feed(doc); !r) return std::unexpected(r.error());
  return s.finish();
}

}  // namespace rz::workbook
