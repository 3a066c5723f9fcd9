// The RESP reader as a resumable state machine, and the command encoder.
#include "engines/redis/resp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace rz {

namespace {

using Kind = RespReply::Kind;

// Lengths, counts and ":" replies in any form: an optional sign and decimal
// digits that fit 64 bits, white space around them ignored. A flag and an
// out parameter rather than an optional: the optional's bytes, written
// apart and read together, stalled the caller.
[[gnu::noinline]] bool parse_number_slow(std::string_view payload, std::int64_t& v) {
  std::string_view s = payload;
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  });
  if (!plain) {
    if (!is_valid_utf8(s)) return false;
    s = trim_space(s);
  }
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The form servers send, an optional minus and at most 18 digits (which
// cannot overflow), without a call; anything else on the slow path.
inline bool parse_number(std::string_view payload, std::int64_t& out) {
  const char* p = payload.data();
  const char* const end = p + payload.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || end - p > 18) return parse_number_slow(payload, out);
  std::int64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return parse_number_slow(payload, out);
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  out = negative ? -v : v;
  return true;
}

// Text of a fresh reply: the bytes themselves when they are valid UTF-8,
// as they nearly always are, without building a copy to move in.
void set_text(std::string& text, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    text.append(bytes);
  } else {
    text = utf8_lossy(bytes);
  }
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

inline bool RespReader::next_keep() const {
  if (frames_.empty()) return true;
  const Frame& top = frames_.back();
  return top.keep && top.index < budget_.max_items;
}

inline RespReply* RespReader::slot(RespReply& out) {
  if (frames_.empty()) {
    out = RespReply();
    return &out;
  }
  const Frame& top = frames_.back();
  if (top.keep && top.index < budget_.max_items) [[likely]]
    return &items_.emplace_back();
  if (top.keep) budget_.truncated = true;
  return nullptr;
}

inline bool RespReader::complete(RespReply& out) {
  if (frames_.empty()) return true;
  Frame& top = frames_.back();
  ++top.index;
  if (--top.left != 0) [[likely]]
    return false;
  return close(out);
}

bool RespReader::close(RespReply& out) {
  for (;;) {
    const Frame done = frames_.back();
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
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    ++top.index;
    if (--top.left != 0) return false;
  }
}

RespReader::Step RespReader::nil_bulk(RespReply& out) {
  if (RespReply* to = slot(out)) {
    to->kind = Kind::Bulk;
    to->nil = true;
  }
  return step(complete(out));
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
        set_text(to->text, payload);
      }
      return step(complete(out));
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
      return nil_bulk(out);
    case ':':
    case '$':
    case '!':
    case '=':
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      std::int64_t n = 0;
      if (!parse_number(payload, n)) return fail(bad_length(payload));
      return on_counted(type, n, at, end, out);
    }
    default:
      return fail(EngineError::connect("unexpected RESP type byte " + quoted_type_byte(type)));
  }
}

[[gnu::always_inline]] inline RespReader::Step RespReader::on_counted(
    unsigned char type, std::int64_t n, const char*& at, const char* end, RespReply& out) {
  switch (type) {
    case ':': {
      if (RespReply* to = slot(out)) {
        to->kind = Kind::Integer;
        to->integer = n;
      }
      return step(complete(out));
    }
    case '$':
    case '!':
    case '=': {
      if (n < 0) return nil_bulk(out);
      const auto len = static_cast<std::uint64_t>(n);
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
              set_text(to->text, bytes);
            } else {
              if (type == '=' && bytes.size() >= 4) bytes.remove_prefix(4);
              to->kind = Kind::Bulk;
              to->text.append(bytes);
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
    default: {  // the aggregates: '*', '%', '~', '>', '|'
      if (n < 0 || (n == 0 && type != '|')) {
        if (RespReply* to = slot(out)) {
          to->kind = Kind::Array;
          to->nil = n < 0;
        }
        return step(complete(out));
      }
      if (n == 0) return Step::More;  // an empty attribute: the next reply stands alone
      const bool pairs = type == '%' || type == '|';
      if (frames_.size() >= kMaxRespDepth) {
        return fail(EngineError::connect("RESP reply nested deeper than " +
                                         std::to_string(kMaxRespDepth) + " levels"));
      }
      Frame f;
      f.left = static_cast<std::uint64_t>(n) * (pairs ? 2 : 1);
      f.first = items_.size();
      f.keep = next_keep();
      f.attribute = type == '|';
      frames_.push_back(f);
      return Step::More;
    }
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

// Most lines are a type byte and a few digits: a plain look at the first
// bytes beats setting up a call.
inline const char* find_line_feed(const char* at, const char* end) {
  const char* const near = end - at > 16 ? at + 16 : end;
  for (const char* p = at; p != near; ++p) {
    if (*p == '\n') return p;
  }
  return static_cast<const char*>(std::memchr(near, '\n', static_cast<std::size_t>(end - near)));
}

// The type bytes whose line is a number.
constexpr auto kCounted = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(":$!=*%~>|")) t[c] = true;
  return t;
}();

// A line that is one to seven digits and CR LF, read from the eight bytes
// at `p` (and the ninth, when the CR is the eighth) without a branch per
// byte: the loop ends that the search for the line feed and the digit
// loop would mispredict cost more than the rest of a short reply. Answers
// where the next line begins, or null for any other form (a sign, space,
// more digits), which the general path then reads.
inline const char* short_count(const char* p, const char* end, std::int64_t& n) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t cr = x ^ (kOnes * '\r');
  const std::uint64_t found = (cr - kOnes) & ~cr & (kOnes * 0x80);
  if (found == 0) return nullptr;
  const unsigned len = static_cast<unsigned>(std::countr_zero(found)) / 8;
  if (len == 0) return nullptr;
  const char lf = len < 7 ? static_cast<char>(x >> (8 * (len + 1))) : (p + 8 < end ? p[8] : 0);
  if (lf != '\n') return nullptr;
  const std::uint64_t mask = (std::uint64_t{1} << (8 * len)) - 1;
  const std::uint64_t digits = x & mask;
  const std::uint64_t zeros = (kOnes * 0x30) & mask;
  if ((digits & (kOnes * 0xF0)) != zeros) return nullptr;
  if (((digits + kOnes * 0x06) & (kOnes * 0xF0) & mask) != zeros) return nullptr;
  // Right-aligned with leading zero digits, then eight digits at once.
  std::uint64_t v = digits << (8 * (8 - len));
  v = ((v & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  n = static_cast<std::int64_t>(
      static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32));
  return p + len + 2;
}

EngineError line_too_long() {
  return EngineError::connect("RESP line longer than " + std::to_string(kMaxRespLine) + " bytes");
}

}  // namespace

EngineResult<bool> RespReader::feed(std::string_view& in, RespReply& out) {
  const char* at = in.data();
  const char* const end = at + in.size();
  bool done = false;
  if (at != end && !started_) {
    started_ = true;
    budget_ = fresh_;
  }
  while (at != end && !done) {
    if (in_bulk_) [[unlikely]] {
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
    Step r;
    std::int64_t n = 0;
    const char* next = nullptr;
    if (line_.empty() && end - at >= 10 && kCounted[static_cast<unsigned char>(*at)] &&
        (next = short_count(at + 1, end, n)) != nullptr) {
      const auto type = static_cast<unsigned char>(*at);
      at = next;
      r = on_counted(type, n, at, end, out);
      if (r == Step::Failed) return std::unexpected(std::move(error_));
      done = r == Step::Reply;
      continue;
    }
    const char* nl = find_line_feed(at, end);
    if (nl == nullptr) {
      if (line_.size() + (end - at) > kMaxRespLine) return engine_fail(line_too_long());
      line_.append(at, end);
      at = end;
      break;
    }
    const auto len = static_cast<std::size_t>(nl + 1 - at);
    if (line_.size() + len > kMaxRespLine) return engine_fail(line_too_long());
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

namespace {

template <typename Args>
void encode_command(std::string& out, const Args& args) {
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

}  // namespace

void encode_resp_command(std::string& out, const std::vector<std::string>& args) {
  encode_command(out, args);
}

void encode_resp_command(std::string& out, std::initializer_list<std::string_view> args) {
  encode_command(out, args);
}

}  // namespace rz
