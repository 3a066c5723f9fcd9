#include "engines/sql/pg_tree.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace rz::sql {

const PgNode* PgNode::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  // A handful of members, most of other lengths: a scan beats a search.
  for (const PgNode* m = children_; m != children_ + count_; ++m)
    if (m->key_ == name) return m;
  return nullptr;
}

std::optional<std::string_view> PgNode::string_member(std::string_view name) const {
  const PgNode* m = find(name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->text_;
}

int PgNode::int_member(std::string_view name, int absent) const {
  const PgNode* m = find(name);
  if (!m || !m->is_number()) return absent;
  int v = 0;
  const char* end = m->text_.data() + m->text_.size();
  const auto [at, error] = std::from_chars(m->text_.data(), end, v);
  return error == std::errc() && at == end ? v : absent;
}

const PgNode& PgNode::empty_object() {
  static const PgNode node = [] {
    PgNode n;
    n.kind_ = Kind::Object;
    n.raw_ = "{}";
    return n;
  }();
  return node;
}

std::string PgNode::dump() const {
  // Rare (EXPLAIN's options, the reading mode's settings): the plain JSON
  // type's own writing, so that its text is the one it always was.
  return nlohmann::json::parse(raw_.begin(), raw_.end(), nullptr, false).dump();
}

// Reads the JSON text into the tree's nodes.
class PgTreeReader {
 public:
  PgTreeReader(std::string_view text, std::size_t max_depth, std::string& decoded,
               std::vector<PgNode>& nodes)
      : s_(text), max_depth_(max_depth), decoded_(decoded), nodes_(nodes) {}

  bool ws() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
    return at_ < s_.size();
  }

  // A string at at_ (its opening quote): its decoded text.
  bool string(std::string_view& out) {
    const std::size_t begin = ++at_;
    std::size_t i = begin;
    while (i < s_.size() && s_[i] != '"' && s_[i] != '\\') {
      if (!character(i)) return false;
    }
    if (i >= s_.size()) return false;
    if (s_[i] == '"') {
      out = s_.substr(begin, i - begin);
      at_ = i + 1;
      return true;
    }
    // Escapes: decode into the buffer, whose reserve holds every string.
    const std::size_t start = decoded_.size();
    decoded_.append(s_.substr(begin, i - begin));
    while (true) {
      if (i >= s_.size()) return false;
      const char c = s_[i];
      if (c == '"') break;
      if (c != '\\') {
        const std::size_t from = i;
        if (!character(i)) return false;
        decoded_.append(s_.substr(from, i - from));
        continue;
      }
      if (++i >= s_.size()) return false;
      switch (s_[i]) {
        case '"':
        case '\\':
        case '/':
          decoded_.push_back(s_[i]);
          break;
        case 'b':
          decoded_.push_back('\b');
          break;
        case 'f':
          decoded_.push_back('\f');
          break;
        case 'n':
          decoded_.push_back('\n');
          break;
        case 'r':
          decoded_.push_back('\r');
          break;
        case 't':
          decoded_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(i + 1, cp)) return false;
          i += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (i + 2 >= s_.size() || s_[i + 1] != '\\' || s_[i + 2] != 'u' || !hex4(i + 3, low) ||
                low < 0xDC00 || low > 0xDFFF)
              return false;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(decoded_, cp);
          break;
        }
        default:
          return false;
      }
      ++i;
    }
    out = std::string_view(decoded_).substr(start);
    at_ = i + 1;
    return true;
  }

  bool number(std::string_view& out) {
    const std::size_t begin = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '0') {
      ++at_;
    } else if (is_ascii_digit(s_[at_])) {
      while (at_ < s_.size() && is_ascii_digit(s_[at_])) ++at_;
    } else {
      return false;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      if (++at_ >= s_.size() || !is_ascii_digit(s_[at_])) return false;
      while (at_ < s_.size() && is_ascii_digit(s_[at_])) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (at_ >= s_.size() || !is_ascii_digit(s_[at_])) return false;
      while (at_ < s_.size() && is_ascii_digit(s_[at_])) ++at_;
    }
    out = s_.substr(begin, at_ - begin);
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // The whole text: one value, blanks around it.
  bool read() {
    std::vector<Open> open;
    std::vector<PgNode> pending;  // the finished children of the open containers
    std::string_view key;
    while (true) {
      if (!ws()) return false;
      PgNode node;
      node.key_ = key;
      const std::size_t begin = at_;
      const char c = s_[at_];
      if (c == '{' || c == '[') {
        node.kind_ = c == '{' ? PgNode::Kind::Object : PgNode::Kind::Array;
        ++at_;
        open.push_back({node, begin, pending.size()});
        if (open.size() > max_depth_) return false;
        if (!ws()) return false;
        if (s_[at_] == (c == '{' ? '}' : ']')) {
          if (!close(open, pending)) return false;
        } else {
          if (c == '[')
            key = {};
          else if (!member_key(key))
            return false;
          continue;
        }
      } else {
        if (c == '"') {
          node.kind_ = PgNode::Kind::String;
          if (!string(node.text_)) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
          node.kind_ = c == 't'   ? PgNode::Kind::True
                       : c == 'f' ? PgNode::Kind::False
                                  : PgNode::Kind::Null;
          if (!word(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
        } else {
          node.kind_ = PgNode::Kind::Number;
          if (!number(node.text_)) return false;
        }
        node.raw_ = s_.substr(begin, at_ - begin);
        if (open.empty()) return finish(node);
        pending.push_back(node);
      }
      // After a value: a comma and the next, or the end of containers.
      while (true) {
        if (open.empty()) return finish(pending.back());
        if (!ws()) return false;
        const bool object = open.back().node.kind_ == PgNode::Kind::Object;
        if (s_[at_] == ',') {
          ++at_;
          if (object && (!ws() || !member_key(key))) return false;
          if (!object) key = {};
          break;
        }
        if (s_[at_] != (object ? '}' : ']')) return false;
        if (!close(open, pending)) return false;
      }
    }
  }

 private:
  struct Open {
    PgNode node;
    std::size_t begin;  // of its text
    std::size_t first;  // its first child in `pending`
  };

  bool hex4(std::size_t i, std::uint32_t& out) const {
    if (i + 4 > s_.size()) return false;
    out = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char h = s_[k];
      const int v = is_ascii_digit(h)        ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // One unescaped character of a string at i, passed: none below U+0020,
  // and only well-formed UTF-8.
  bool character(std::size_t& i) const {
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      return true;
    }
    const Utf8Step step = decode_utf8(s_, i);
    if (!step.valid) return false;
    i += step.length;
    return true;
  }

  // A member's name and its colon, at at_.
  bool member_key(std::string_view& key) {
    if (s_[at_] != '"' || !string(key)) return false;
    if (!ws() || s_[at_] != ':') return false;
    ++at_;
    return true;
  }

  // Closes the innermost container at its closing bracket (at_): its
  // children move to the tree's nodes, an object's sorted by name with
  // the last of each name kept, and it becomes a child of its own parent.
  bool close(std::vector<Open>& open, std::vector<PgNode>& pending) {
    Open o = open.back();
    open.pop_back();
    ++at_;
    auto first = pending.begin() + static_cast<std::ptrdiff_t>(o.first);
    if (o.node.kind_ == PgNode::Kind::Object) {
      // Insertion sort: stable, and an object has a handful of members.
      for (auto it = first + (first != pending.end()); it < pending.end(); ++it) {
        PgNode m = *it;
        auto hole = it;
        for (; hole != first && m.key_ < (hole - 1)->key_; --hole) *hole = *(hole - 1);
        *hole = m;
      }
      // Of equal names, the last written stays.
      auto out = first;
      for (auto it = first; it != pending.end(); ++it) {
        if (it + 1 != pending.end() && (it + 1)->key_ == it->key_) continue;
        *out++ = *it;
      }
      pending.erase(out, pending.end());
    }
    o.node.first_ = static_cast<std::uint32_t>(nodes_.size());
    o.node.count_ = static_cast<std::uint32_t>(pending.size() - o.first);
    nodes_.insert(nodes_.end(), first, pending.end());
    pending.erase(first, pending.end());
    o.node.raw_ = s_.substr(o.begin, at_ - o.begin);
    pending.push_back(o.node);
    return true;
  }

  // The root, once only blanks follow it; every container's children are
  // in place now, and found where they stand.
  bool finish(const PgNode& root) {
    if (ws()) return false;
    nodes_.push_back(root);
    for (PgNode& n : nodes_)
      if (n.kind_ == PgNode::Kind::Object || n.kind_ == PgNode::Kind::Array)
        n.children_ = nodes_.data() + n.first_;
    return true;
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
  std::string& decoded_;
  std::vector<PgNode>& nodes_;
};

std::optional<PgTree> PgTree::parse(std::string_view json, std::size_t max_depth) {
  PgTree tree;
  tree.impl_ = std::make_unique<Impl>();
  Impl& impl = *tree.impl_;
  impl.source.assign(json);
  // Decoding only shortens a string, so the buffer's reserve holds them
  // all and what points into it stays.
  impl.decoded.reserve(json.size());
  impl.nodes.reserve(json.size() / 16);
  PgTreeReader reader(impl.source, max_depth, impl.decoded, impl.nodes);
  if (!reader.read()) return std::nullopt;
  return tree;
}

}  // namespace rz::sql
