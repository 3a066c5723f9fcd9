// Parsing and ordering of semantic versions.
#include "desktop/update/version.h"

#include <charconv>

namespace rz::update {
namespace {

// Reads version texts into their numbers and identifier lists and puts them in a total order.
// Parsing cuts the build part off first, then the pre-release, and what remains must be exactly
// three numbers; a fault in one part rejects the whole text. Comparison walks the same parts from
// most to least significant, with build identifiers as the last tie-break. The functions share no
// state.
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" passes and "01" does not. The digit test also rules out empty text.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits, such as 18446744073709551616, is reported as out of range and
  // rejected, not wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits dot-separated identifiers; each must be non-empty and of [0-9A-Za-z-].
// Pre-release numbers may not have leading zeros; build identifiers may.
std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The loop runs at least once, so an empty text fails here, as do "a..b" and a trailing dot.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!is_ident_char(c)) return std::nullopt;
    // "rc.01" is refused, while "rc.0a" passes because "0a" is not a number.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Equal-length digit strings compare like numbers; a longer one (without
    // leading zeros) is larger. Build identifiers may carry leading zeros, so
    // strip them first and fall back to the text for a tie.
    auto strip = [](const std::string& s) {
      auto p = s.find_first_not_of('0');
      return p == std::string::npos ? std::string_view("0") : std::string_view(s).substr(p);
    };
    auto sa = strip(a), sb = strip(b);
    // "9" ranks below "10" by length alone. Nothing is converted to an integer, so identifiers of
    // any length compare without overflow.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // "01" and "1" are equal in value, so the text decides and "01" comes first. Returning equal
    // here would break the total order.
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_idents(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_ident(a[i], b[i]); c != 0) return c;
  // When all shared identifiers match, the shorter list is lower: "rc" ranks below "rc.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut before the dash is sought, since build identifiers may contain dashes:
  // "1.2.3+a-b" has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto b = parse_idents(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  // Only the first dash separates, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  if (dash != std::string_view::npos) {
    auto p = parse_idents(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    text = text.substr(0, dash);
  }
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *slots[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

std::optional<SemVer> parse_version_loose(std::string_view text) {
  // Drops a single letter only, so "vv1.2.3" still fails to parse.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return parse_semver(text);
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A plain release ranks above every pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  // An empty list is lower than a filled one, so "1.2.3" ranks below "1.2.3+1".
  return compare_idents(a.build, b.build);
}

bool same_version(std::string_view signed_text, std::string_view announced_text) {
  auto a = parse_version_loose(signed_text);
  auto b = parse_version_loose(announced_text);
  if (!a || !b) return signed_text == announced_text;
  // "v1.2.3" matches "1.2.3", but "1.2.3+1" does not, because the build part counts.
  return compare_semver(*a, *b) == 0;
}

}  // namespace rz::update
