// Semantic versions as the updater reads them: the running version, the
// version a manifest announces and the version a release signature names.
//
// Order follows semantic versioning (major, minor, patch; a pre-release ranks
// below its plain release and its dot-separated identifiers are compared one
// by one, numbers numerically and below words), and build metadata, which
// semantic versioning ignores, breaks a remaining tie so that the order is
// total and two different texts never compare equal.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // empty: a plain release
  std::vector<std::string> build;  // empty: no build metadata

  std::string text() const;
};

// Strict semantic-version text ("1.2.3", "1.2.3-rc.1+build.5"); no leading
// "v", no leading zeros in numbers, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// parse_semver after dropping one leading "v" or "V".
std::optional<SemVer> parse_version_loose(std::string_view text);

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The rule by which a signed version must match the announced one: both read
// loosely and equal in all five parts; when either does not parse, the two
// texts must be identical.
bool same_version(std::string_view signed_text, std::string_view announced_text);

}  // namespace rz::update
