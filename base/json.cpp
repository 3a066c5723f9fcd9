// Bounded, non-throwing JSON reading and compact writing.
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include "base/json_text.h"
#include "base/text.h"

namespace rz {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth,
                               JsonParseFailure& failure) {
  // A cheap pre-scan refuses deep values before the parser builds anything.
  if (json_nesting_exceeds(text, max_depth)) {
    failure.what = "nesting deeper than " + std::to_string(max_depth) + " levels";
    return std::nullopt;
  }
  try {
    Json value = Json::parse(text.begin(), text.end());
    return value;
  } catch (const Json::parse_error& e) {
    failure.what = e.what();
    failure.at = e.byte;
    return std::nullopt;
  } catch (const Json::exception& e) {
    failure.what = e.what();
    return std::nullopt;
  }
}

namespace {

// Builds the value as parse_json does and watches the keys of the objects
// whose path is the wanted one.
class RepeatNoter {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  RepeatNoter(Json& result, const std::vector<std::string>& path,
              std::vector<std::string>& repeated, JsonParseFailure& failure)
      : dom_(result, false), path_(path), repeated_(repeated), failure_(failure) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    frames_.push_back(Frame{true, at_path(), {}, {}});
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    f.key = k;
    if (f.watched && !f.seen.insert(k).second &&
        std::find(repeated_.begin(), repeated_.end(), k) == repeated_.end()) {
      repeated_.push_back(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    frames_.push_back(Frame{false, false, {}, {}});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    failure_.what = e.what();
    failure_.at = at;
    return dom_.parse_error(at, token, e);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  struct Frame {
    bool object;
    bool watched;
    std::string key;  // of the member being read
    std::set<std::string> seen;
  };
  // Whether an object starting now sits at the wanted path.
  bool at_path() const {
    if (frames_.size() != path_.size()) return false;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (!frames_[i].object || frames_[i].key != path_[i]) return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::vector<std::string>& path_;
  std::vector<std::string>& repeated_;
  JsonParseFailure& failure_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<Json> parse_json_noting_repeats(std::string_view text,
                                              const std::vector<std::string>& path,
                                              std::vector<std::string>& repeated,
                                              JsonParseFailure& failure, std::size_t max_depth) {
  if (json_nesting_exceeds(text, max_depth)) {
    failure.what = "nesting deeper than " + std::to_string(max_depth) + " levels";
    return std::nullopt;
  }
  Json value;
  RepeatNoter noter(value, path, repeated, failure);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &noter) || noter.is_errored()) {
      if (failure.what.empty()) failure.what = "not a JSON value";
      repeated.clear();
      return std::nullopt;
    }
  } catch (const Json::parse_error& e) {
    failure.what = e.what();
    failure.at = e.byte;
    repeated.clear();
    return std::nullopt;
  } catch (const Json::exception& e) {
    failure.what = e.what();
    repeated.clear();
    return std::nullopt;
  }
  return value;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  JsonParseFailure ignored;
  return parse_json(text, max_depth, ignored);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = member(object, key);
  return value ? *value : kNull;
}

bool member_true(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

const std::string* text_member_ptr(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const std::string* text = text_member_ptr(object, key);
  if (!text) return std::nullopt;
  return *text;
}

std::string text_member_or(const Json& object, std::string_view key, std::string fallback) {
  auto text = text_member(object, key);
  return text ? std::move(*text) : std::move(fallback);
}

namespace {

// Marks a binary value as JSON text; no other binary value is ever made.
// A text value made with the length of its "rows" keeps the length plus
// one in the bits above the mark.
constexpr std::uint64_t kTextValueSubtype = 0x52;
constexpr std::uint64_t kMarkBits = 0xFF;
constexpr unsigned kCountShift = 8;
// A text value given in pieces is an array of binary values of this mark,
// the text being their bytes one after another; the first piece keeps the
// count as a text value does.
constexpr std::uint64_t kTextPieceSubtype = 0x53;

bool is_text_piece(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         (v.get_binary().subtype() & kMarkBits) == kTextPieceSubtype;
}

bool is_pieced_text(const Json& v) { return v.is_array() && !v.empty() && is_text_piece(v[0]); }

// The binary values that hold a text value's bytes, in order.
template <typename Each>
void each_text_part(const Json& v, Each each) {
  if (v.is_binary()) return each(v.get_binary());
  for (const auto& piece : v) each(piece.get_binary());
}

// The kept count of a text value's "rows" plus one; 0 when none is kept.
std::uint64_t kept_count(const Json& v) {
  const auto& first = v.is_binary() ? v.get_binary() : v[0].get_binary();
  return first.subtype() >> kCountShift;
}

// A text value's bytes in one text (a rare path: the text is read).
std::string joined_text(const Json& v) {
  std::string out;
  each_text_part(v, [&out](const Json::binary_t& b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  });
  return out;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool holds_text_value(const Json& v) {
  if (is_text_value(v)) return true;
  if (!v.is_structured()) return false;
  for (const auto& e : v)
    if (holds_text_value(e)) return true;
  return false;
}

// Only the containers on the way to a text value are walked here; every
// other part is the library's own dump, so the bytes are what a tree
// would give.
//
// The pieces of to_text_pieces while they are gathered: a stretch of `own`
// by its offsets (the text grows and moves), or a text value's bytes.
struct Span {
  const char* at = nullptr;  // null: `own` from `from` to `to`
  std::size_t from = 0;
  std::size_t to = 0;
};

void gather_text_values(const Json& v, std::string& own, std::vector<Span>& spans,
                        std::size_t& own_from) {
  if (is_text_value(v)) {
    if (own.size() > own_from) spans.push_back({nullptr, own_from, own.size()});
    each_text_part(v, [&spans](const Json::binary_t& bytes) {
      if (!bytes.empty())
        spans.push_back({reinterpret_cast<const char*>(bytes.data()), 0, bytes.size()});
    });
    own_from = own.size();
  } else if (!holds_text_value(v)) {
    own.append(dump(v));
  } else if (v.is_array()) {
    own.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) own.push_back(',');
      first = false;
      gather_text_values(e, own, spans, own_from);
    }
    own.push_back(']');
  } else {
    own.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) own.push_back(',');
      first = false;
      own.append(dump(Json(it.key())));
      own.push_back(':');
      gather_text_values(it.value(), own, spans, own_from);
    }
    own.push_back('}');
  }
}

// Counts the elements of one member of the outermost object.
class MemberArraySize : public nlohmann::json_sax<Json> {
 public:
  explicit MemberArraySize(std::string_view key) : key_(key) {}
  std::optional<std::size_t> size() const { return found_ ? std::optional(count_) : std::nullopt; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) at_key_ = k == key_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    if (depth_ == 1 && at_key_) {
      found_ = true;
      counting_ = true;
      count_ = 0;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) counting_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    found_ = false;
    return false;
  }

 private:
  // A value that starts inside the counted array at its own level.
  bool value() {
    if (counting_ && depth_ == 2) ++count_;
    return true;
  }

  std::string_view key_;
  std::size_t depth_ = 0;
  bool at_key_ = false;
  bool counting_ = false;
  bool found_ = false;
  std::size_t count_ = 0;
};

}  // namespace

std::string to_text(const Json& value) {
  if (!holds_text_value(value)) return dump(value);
  const TextPieces text = to_text_pieces(value);
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : text.pieces) out.append(piece);
  return out;
}

Json text_value(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kTextValueSubtype);
}

Json text_value(std::vector<std::uint8_t>&& text) {
  return Json::binary(std::move(text), kTextValueSubtype);
}

std::size_t TextPieces::size() const {
  std::size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

TextPieces to_text_pieces(const Json& value) {
  TextPieces out;
  if (!holds_text_value(value)) {
    out.own = dump(value);
    out.pieces.emplace_back(out.own);
    return out;
  }
  std::vector<Span> spans;
  std::size_t own_from = 0;
  gather_text_values(value, out.own, spans, own_from);
  if (out.own.size() > own_from) spans.push_back({nullptr, own_from, out.own.size()});
  out.pieces.reserve(spans.size());
  for (const Span& s : spans) {
    if (s.at)
      out.pieces.emplace_back(s.at, s.to);
    else
      out.pieces.emplace_back(out.own.data() + s.from, s.to - s.from);
  }
  return out;
}

Json text_value(std::vector<std::uint8_t>&& text, std::size_t rows) {
  return Json::binary(std::move(text),
                      kTextValueSubtype | ((static_cast<std::uint64_t>(rows) + 1) << kCountShift));
}

Json text_value(std::vector<std::vector<std::uint8_t>>&& pieces, std::size_t rows) {
  if (pieces.size() == 1) return text_value(std::move(pieces.front()), rows);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(std::max<std::size_t>(pieces.size(), 1));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::uint64_t subtype = kTextPieceSubtype;
    if (i == 0) subtype |= (static_cast<std::uint64_t>(rows) + 1) << kCountShift;
    out.push_back(Json::binary(std::move(pieces[i]), subtype));
  }
  if (out.empty()) out.push_back(Json::binary({}, kTextPieceSubtype));
  return out;
}

bool is_text_value(const Json& v) {
  return (v.is_binary() && v.get_binary().has_subtype() &&
          (v.get_binary().subtype() & kMarkBits) == kTextValueSubtype) ||
         is_pieced_text(v);
}

std::optional<std::size_t> text_value_array_size(const Json& v, std::string_view key) {
  if (!is_text_value(v)) return std::nullopt;
  if (const std::uint64_t kept = kept_count(v); kept != 0 && key == "rows")
    return static_cast<std::size_t>(kept - 1);
  std::string whole;
  std::string_view text;
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    whole = joined_text(v);
    text = whole;
  }
  if (text.empty() || text.front() != '{') return std::nullopt;
  MemberArraySize counter(key);
  if (!Json::sax_parse(text, &counter)) return std::nullopt;
  return counter.size();
}

namespace {

// Appends `text` escaped as the inside of a JSON string, the way the
// library writes a string's valid UTF-8 (without escaping what is not
// ASCII); false, with `out` in any state, at invalid UTF-8, which the
// library writes its own way.
bool append_escaped(std::string_view text, std::vector<std::uint8_t>& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < n;) {
    if constexpr (std::endian::native == std::endian::little) {
      // Most bytes go as they are: skip them a word at a time.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if (const std::uint64_t look = json_bytes_to_look_at(w)) {
          i += static_cast<std::size_t>(std::countr_zero(look)) / 8;
          break;
        }
        i += 8;
      }
      if (i >= n) break;
    }
    const std::uint8_t c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = decode_utf8(text, i);
      if (!step.valid) return false;
      i += step.length;
      continue;
    }
    out.insert(out.end(), p + run, p + i);
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.insert(out.end(), {'u', '0', '0', static_cast<std::uint8_t>(kHex[c >> 4]),
                               static_cast<std::uint8_t>(kHex[c & 0xF])});
    }
    run = ++i;
  }
  out.insert(out.end(), p + run, p + n);
  return true;
}

}  // namespace

Json text_as_string(const Json& value) {
  if (!holds_text_value(value)) return Json(dump(value));
  const TextPieces text = to_text_pieces(value);
  std::vector<std::uint8_t> out;
  // Most bytes need no escape; the quotes of a text of JSON do.
  out.reserve(text.size() + text.size() / 4 + 2);
  out.push_back('"');
  for (std::string_view piece : text.pieces) {
    if (!append_escaped(piece, out)) {
      std::string whole;
      whole.reserve(text.size());
      for (std::string_view p : text.pieces) whole.append(p);
      return Json(std::move(whole));
    }
  }
  out.push_back('"');
  return text_value(std::move(out));
}

void expand_text_values(Json& v) {
  if (is_text_value(v)) {
    const std::string text = joined_text(v);
    // The text was written by us; a depth beyond the usual bound is still ours.
    auto parsed = parse_json(text, std::numeric_limits<std::size_t>::max());
    v = parsed ? std::move(*parsed) : Json(nullptr);
    return;
  }
  if (v.is_structured())
    for (auto& e : v) expand_text_values(e);
}

}  // namespace rz
