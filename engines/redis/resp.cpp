// The RESP reader as a resumable state machine, and the command encoder.
#include "engines/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace rz {

namespace {

using Kind = RespReply::Kind;

// Lengths, counts and ":" replies: an optional sign and decimal digits
// that fit 64 bits, white space around them ignored.
std::optional<std::int64_t> parse_number(std::string_view payload) {
  std::string_view s = payload;
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  });
  if (!plain) {
    if (!is_valid_utf8(s)) return std::nullopt;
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
  if (stack_.empty()) return true;
  const Frame& top = stack_.back();
  return top.keep && top.index < budget_.max_items;
}

void RespReader::reset_for_next() {
  stack_.clear();
  started_ = false;
  budget_ = fresh_;
}

bool RespReader::deliver(RespReply value, RespReply& done) {
  for (;;) {
    if (stack_.empty()) {
      done = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.keep && top.index < budget_.max_items) {
      top.aggregate.elements.push_back(std::move(value));
    } else if (top.keep) {
      budget_.truncated = true;
    }
    ++top.index;
    if (--top.left != 0) return false;
    const bool attribute = top.attribute;
    value = std::move(top.aggregate);
    stack_.pop_back();
    // An attribute is dropped; the reply that follows it takes its place.
    if (attribute) return false;
  }
}

EngineResult<bool> RespReader::on_line(std::string_view line, RespReply& done) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return engine_fail(EngineError::connect("empty reply line"));
  const unsigned char type = static_cast<unsigned char>(line.front());
  const std::string_view payload = line.substr(1);
  switch (type) {
    case '+':
    case '(':
      return deliver(RespReply::simple(utf8_lossy(payload)), done);
    case '-':
      return deliver(RespReply::error(utf8_lossy(payload)), done);
    case ':': {
      const auto v = parse_number(payload);
      if (!v) return engine_fail(bad_length(payload));
      return deliver(RespReply::integer_reply(*v), done);
    }
    case ',':
      return deliver(RespReply::double_reply(parse_double(utf8_lossy(payload))), done);
    case '#':
      return deliver(RespReply::boolean_reply(!payload.empty() && payload.front() == 't'), done);
    case '_':
      return deliver(RespReply::nil_bulk(), done);
    case '$':
    case '!':
    case '=': {
      const auto n = parse_number(payload);
      if (!n) return engine_fail(bad_length(payload));
      if (*n < 0) return deliver(RespReply::nil_bulk(), done);
      const auto len = static_cast<std::uint64_t>(*n);
      const bool keep = next_keep();
      bulk_.clear();
      in_bulk_ = true;
      if (keep && budget_.remaining >= len) {
        budget_.remaining -= len;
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
      return false;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      const auto c = parse_number(payload);
      if (!c) return engine_fail(bad_length(payload));
      if (*c < 0) return deliver(RespReply::nil_array(), done);
      const bool pairs = type == '%' || type == '|';
      const std::uint64_t count = static_cast<std::uint64_t>(*c) * (pairs ? 2 : 1);
      if (count == 0) {
        if (type == '|') return false;
        return deliver(RespReply::array({}), done);
      }
      if (stack_.size() >= kMaxRespDepth) {
        return engine_fail(EngineError::connect("RESP reply nested deeper than " +
                                                std::to_string(kMaxRespDepth) + " levels"));
      }
      Frame f;
      f.aggregate = RespReply::array({});
      f.left = count;
      f.keep = next_keep();
      f.attribute = type == '|';
      stack_.push_back(std::move(f));
      return false;
    }
    default:
      return engine_fail(
          EngineError::connect("unexpected RESP type byte " + quoted_type_byte(type)));
  }
}

EngineResult<std::optional<RespReply>> RespReader::feed(std::string_view& in) {
  RespReply done;
  while (!in.empty()) {
    started_ = true;
    if (in_bulk_) {
      if (bulk_keep_ > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bulk_keep_, in.size()));
        bulk_.append(in.data(), take);
        in.remove_prefix(take);
        bulk_keep_ -= take;
        if (bulk_keep_ > 0) break;
      }
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(bulk_skip_, in.size()));
      in.remove_prefix(skip);
      bulk_skip_ -= skip;
      if (bulk_skip_ > 0) break;
      in_bulk_ = false;
      RespReply value;
      if (bulk_kind_ == Kind::Error) {
        value = RespReply::error(utf8_lossy(bulk_));
      } else {
        if (bulk_verbatim_ && bulk_.size() >= 4) bulk_.erase(0, 4);
        value = RespReply::bulk(std::move(bulk_));
      }
      bulk_.clear();
      if (deliver(std::move(value), done)) {
        reset_for_next();
        return std::optional<RespReply>(std::move(done));
      }
      continue;
    }
    const void* nl = std::memchr(in.data(), '\n', in.size());
    if (nl == nullptr) {
      if (line_.size() + in.size() > kMaxRespLine) {
        return engine_fail(EngineError::connect("RESP line longer than " +
                                                std::to_string(kMaxRespLine) + " bytes"));
      }
      line_.append(in);
      in = {};
      break;
    }
    const std::size_t len = static_cast<const char*>(nl) - in.data() + 1;
    EngineResult<bool> r;
    if (line_.empty()) {
      if (len > kMaxRespLine) {
        return engine_fail(EngineError::connect("RESP line longer than " +
                                                std::to_string(kMaxRespLine) + " bytes"));
      }
      r = on_line(in.substr(0, len), done);
      in.remove_prefix(len);
    } else {
      if (line_.size() + len > kMaxRespLine) {
        return engine_fail(EngineError::connect("RESP line longer than " +
                                                std::to_string(kMaxRespLine) + " bytes"));
      }
      line_.append(in.data(), len);
      in.remove_prefix(len);
      std::string line = std::move(line_);
      line_.clear();
      r = on_line(line, done);
    }
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) {
      reset_for_next();
      return std::optional<RespReply>(std::move(done));
    }
  }
  return std::optional<RespReply>();
}

EngineError RespReader::end_of_stream() const {
  if (!in_bulk_ && line_.empty()) return EngineError::connect("connection closed by server");
  return EngineError::connect("End of file");
}

EngineResult<std::vector<RespReply>> parse_resp_replies(std::string_view bytes,
                                                        ReplyBudget budget) {
  RespReader reader(budget);
  std::vector<RespReply> out;
  while (!bytes.empty()) {
    auto r = reader.feed(bytes);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    out.push_back(std::move(**r));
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
