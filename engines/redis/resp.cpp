// The RESP reader as a resumable state machine, and the command encoder.
#include "engines/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engines/text.h"

namespace rz {

namespace {

using Kind = RespReply::Kind;

// Lengths, counts and ":" replies in any form: an optional sign and decimal
// digits that fit 64 bits, white space around them ignored.
[[gnu::noinline]] std::optional<std::int64_t> parse_number_slow(std::string_view payload) {
  std::string_view s = payload;
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  });
  if (!plain) {
    if (!is_valid_utf8_text(s)) return std::nullopt;
    s = trim_space(s);
  }
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The form servers send, an optional minus and at most 18 digits (which
// cannot overflow), without a call; anything else on the slow path.
inline std::optional<std::int64_t> parse_number(std::string_view payload) {
  const char* p = payload.data();
  const char* const end = p + payload.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || end - p > 18) return parse_number_slow(payload);
  std::int64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return parse_number_slow(payload);
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  return negative ? -v : v;
}

EngineError bad_length(std::string_view payload) {
  return EngineError::connect("bad RESP length " + utf8_lossy(payload));
}

// A decimal floating-point literal or inf / infinity / nan in any case,
// with an optional sign; NaN for anything else.
double parse_double(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return NAN;
  }
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || p != s.data() + s.size()) return NAN;
  if (ec == std::errc::result_out_of_range) {
    // A literal beyond the range of a double: its infinity or zero, as
    // strtod would give.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return NAN;
  }
  return negative ? -v : v;
}

// The type byte as the error text shows it: quoted, with escapes.
std::string quoted_type_byte(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (c >= 0xA0) {
        append_utf8(out, c);  // the byte read as the code point of the same value
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        out += "}";
      }
  }
  out += "'";
  return out;
}

}  // namespace

bool RespReader::next_keep() const {
  if (frames_.empty()) return true;
  const Frame& top = frames_.back();
  return top.keep && top.index < budget_.max_items;
}

RespReply* RespReader::slot(RespReply& out) {
  if (frames_.empty()) {
    out = RespReply();
    return &out;
  }
  const Frame& top = frames_.back();
  if (top.keep && top.index < budget_.max_items) return &items_.emplace_back();
  if (top.keep) budget_.truncated = true;
  return nullptr;
}

bool RespReader::complete(RespReply& out) {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    ++top.index;
    if (--top.left != 0) return false;
    const Frame done = top;
    frames_.pop_back();
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(done.first);
    // An attribute is dropped; the reply that follows it takes its place.
    if (done.attribute) {
      items_.erase(first, items_.end());
      return false;
    }
    std::vector<RespReply> elements(std::make_move_iterator(first),
                                    std::make_move_iterator(items_.end()));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(done.first), items_.end());
    if (RespReply* to = slot(out)) {
      to->kind = Kind::Array;
      to->elements = std::move(elements);
    }
  }
  return true;
}

RespReader::Step RespReader::fail(EngineError e) {
  error_ = std::move(e);
  return Step::Failed;
}

void RespReader::reset_for_next() {
  started_ = false;
  // One huge aggregate must not pin its scratch space for the life of the
  // connection.
  if (items_.capacity() > 4096) items_ = {};
  if (line_.capacity() > 64 * 1024) line_ = {};
}

RespReader::Step RespReader::on_line(std::string_view line, const char*& at, const char* end,
                                     RespReply& out) {
  // Every line end is dropped, a run of them too; the usual one is a
  // single CR LF.
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return fail(EngineError::connect("empty reply line"));
  const unsigned char type = static_cast<unsigned char>(line.front());
  const std::string_view payload = line.substr(1);
  switch (type) {
    case '+':
    case '(':
    case '-':
      if (RespReply* to = slot(out)) {
        to->kind = type == '-' ? Kind::Error : Kind::Simple;
        to->text = utf8_lossy(payload);
      }
      return step(complete(out));
    case ':': {
      const auto v = parse_number(payload);
      if (!v) return fail(bad_length(payload));
      if (RespReply* to = slot(out)) {
        to->kind = Kind::Integer;
        to->integer = *v;
      }
      return step(complete(out));
    }
    case ',':
      if (RespReply* to = slot(out)) {
        to->kind = Kind::Double;
        to->number = parse_double(utf8_lossy(payload));
      }
      return step(complete(out));
    case '#':
      if (RespReply* to = slot(out)) {
        to->kind = Kind::Boolean;
        to->boolean = !payload.empty() && payload.front() == 't';
      }
      return step(complete(out));
    case '_':
      if (RespReply* to = slot(out)) {
        to->kind = Kind::Bulk;
        to->nil = true;
      }
      return step(complete(out));
    case '$':
    case '!':
    case '=': {
      const auto n = parse_number(payload);
      if (!n) return fail(bad_length(payload));
      if (*n < 0) {
        if (RespReply* to = slot(out)) {
          to->kind = Kind::Bulk;
          to->nil = true;
        }
        return step(complete(out));
      }
      const auto len = static_cast<std::uint64_t>(*n);
      const bool keep = next_keep();
      if (keep && budget_.remaining >= len) {
        budget_.remaining -= len;
        // The payload and its line end are already here: take them at once.
        if (static_cast<std::uint64_t>(end - at) >= len + 2) {
          std::string_view bytes(at, static_cast<std::size_t>(len));
          at += len + 2;
          if (RespReply* to = slot(out)) {
            if (type == '!') {
              to->kind = Kind::Error;
              to->text = utf8_lossy(bytes);
            } else {
              if (type == '=' && bytes.size() >= 4) bytes.remove_prefix(4);
              to->kind = Kind::Bulk;
              to->text = std::string(bytes);
            }
          }
          return step(complete(out));
        }
        bulk_keep_ = len;
        bulk_skip_ = 2;
        bulk_kind_ = type == '!' ? Kind::Error : Kind::Bulk;
        bulk_verbatim_ = type == '=';
      } else {
        const std::uint64_t k = keep ? budget_.remaining : 0;
        budget_.remaining -= k;
        budget_.truncated = true;
        bulk_keep_ = k;
        bulk_skip_ = len - k + 2;
        bulk_kind_ = Kind::Bulk;
        bulk_verbatim_ = false;
      }
      bulk_.clear();
      in_bulk_ = true;
      return Step::More;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      const auto c = parse_number(payload);
      if (!c) return fail(bad_length(payload));
      if (*c < 0 || (*c == 0 && type != '|')) {
        if (RespReply* to = slot(out)) {
          to->kind = Kind::Array;
          to->nil = *c < 0;
        }
        return step(complete(out));
      }
      if (*c == 0) return Step::More;  // an empty attribute: the next reply stands alone
      const bool pairs = type == '%' || type == '|';
      if (frames_.size() >= kMaxRespDepth) {
        return fail(EngineError::connect("RESP reply nested deeper than " +
                                         std::to_string(kMaxRespDepth) + " levels"));
      }
      Frame f;
      f.left = static_cast<std::uint64_t>(*c) * (pairs ? 2 : 1);
      f.first = items_.size();
      f.keep = next_keep();
      f.attribute = type == '|';
      frames_.push_back(f);
      return Step::More;
    }
    default:
      return fail(EngineError::connect("unexpected RESP type byte " + quoted_type_byte(type)));
  }
}

bool RespReader::finish_bulk(RespReply& out) {
  in_bulk_ = false;
  if (RespReply* to = slot(out)) {
    if (bulk_kind_ == Kind::Error) {
      to->kind = Kind::Error;
      to->text = utf8_lossy(bulk_);
    } else {
      if (bulk_verbatim_ && bulk_.size() >= 4) bulk_.erase(0, 4);
      to->kind = Kind::Bulk;
      to->text = std::move(bulk_);
    }
  }
  bulk_.clear();
  return complete(out);
}

namespace {

EngineError line_too_long() {
  return EngineError::connect("RESP line longer than " + std::to_string(kMaxRespLine) + " bytes");
}

}  // namespace

EngineResult<bool> RespReader::feed(std::string_view& in, RespReply& out) {
  const char* at = in.data();
  const char* const end = at + in.size();
  bool done = false;
  while (at != end && !done) {
    if (!started_) {
      started_ = true;
      budget_ = fresh_;
    }
    if (in_bulk_) {
      const auto here = static_cast<std::uint64_t>(end - at);
      if (bulk_keep_ > 0) {
        const auto take = static_cast<std::size_t>(std::min(bulk_keep_, here));
        bulk_.append(at, take);
        at += take;
        bulk_keep_ -= take;
        if (bulk_keep_ > 0) break;
      }
      const auto skip =
          static_cast<std::size_t>(std::min(bulk_skip_, static_cast<std::uint64_t>(end - at)));
      at += skip;
      bulk_skip_ -= skip;
      if (bulk_skip_ > 0) break;
      done = finish_bulk(out);
      continue;
    }
    const auto* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (nl == nullptr) {
      if (line_.size() + (end - at) > kMaxRespLine) return engine_fail(line_too_long());
      line_.append(at, end);
      at = end;
      break;
    }
    const auto len = static_cast<std::size_t>(nl + 1 - at);
    if (line_.size() + len > kMaxRespLine) return engine_fail(line_too_long());
    Step r;
    if (line_.empty()) {
      const std::string_view line(at, len);
      at += len;
      r = on_line(line, at, end, out);
    } else {
      line_.append(at, len);
      at += len;
      r = on_line(line_, at, end, out);
      line_.clear();
    }
    if (r == Step::Failed) return std::unexpected(std::move(error_));
    done = r == Step::Reply;
  }
  in = std::string_view(at, static_cast<std::size_t>(end - at));
  if (done) reset_for_next();
  return done;
}

EngineError RespReader::end_of_stream() const {
  if (!in_bulk_ && line_.empty()) return EngineError::connect("connection closed by server");
  return EngineError::connect("End of file");
}

EngineResult<std::vector<RespReply>> parse_resp_replies(std::string_view bytes,
                                                        ReplyBudget budget) {
  RespReader reader(budget);
  std::vector<RespReply> out;
  RespReply one;
  while (!bytes.empty()) {
    auto r = reader.feed(bytes, one);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    out.push_back(std::move(one));
  }
  if (!reader.idle()) return engine_fail(reader.end_of_stream());
  return out;
}

void encode_resp_command(std::string& out, const std::vector<std::string>& args) {
  std::size_t need = 16;
  for (const auto& a : args) need += a.size() + 24;
  out.reserve(out.size() + need);
  out.push_back('*');
  out.append(std::to_string(args.size()));
  out.append("\r\n");
  for (const auto& a : args) {
    out.push_back('$');
    out.append(std::to_string(a.size()));
    out.append("\r\n");
    out.append(a);
    out.append("\r\n");
  }
}

}  // namespace rz
