// Reading RFC 3339 times of stored token records.
#include "core/access/token_expiry.h"

#include <string>

namespace rz {
namespace {

// `n` decimal digits at `pos`, or none.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // The length is checked before any character is read, so a success also proves that the text
  // reaches pos + n. The parser below relies on that for its indexing.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // The digit checks come first: a seconds field read at 17 proves at least 19 characters, so the
  // separator indexes after it are in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':' || (s[10] != 'T' && s[10] != 't')) {
    return std::nullopt;
  }
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // The calendar check rejects days such as 30 February. Second 60 is let through for leap
  // seconds.
  if (!date.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are accepted
    // but add nothing.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // Reading the colon at pos + 3 is in range because the minutes at pos + 4 were read first.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute's end.
  auto t = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*se) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

bool token_expired(const Json& token_data, std::chrono::system_clock::time_point now) {
  if (!token_data.is_object()) return false;
  auto it = token_data.find("expiresAt");
  if (it == token_data.end() || !it->is_string()) return false;
  auto at = parse_rfc3339(it->get_ref<const std::string&>());
  // The comparison is strict: a token whose expiry equals now still works.
  return !at || *at < now;
}

}  // namespace rz
