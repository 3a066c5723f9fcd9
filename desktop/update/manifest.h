// The update manifest: what the maker's site publishes at the endpoint and
// how a reply becomes "no update" or a release to offer.
//
// The reply is a JSON object with `version`, optional `notes` and
// `pub_date`, and either `platforms` (platform key to {url, signature}) or
// `url` and `signature` at the top. The platform key is the system name, a
// hyphen and the architecture ("linux-x86_64"); the installer-specific key
// adds a hyphen and the installer kind, and is looked up first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rz::update {

struct Release {
  std::string version;  // as the manifest announces it
  std::optional<std::string> notes;
  Json date;  // the manifest's pub_date, unchanged; null when absent
  std::string url;
  std::string signature;  // the text of the signature field
  Json manifest;          // the raw manifest
};

// The keys this program looks up in `platforms`, in order: the
// installer-specific key, then the plain one.
std::vector<std::string> platform_keys(std::string_view platform, std::string_view installer_kind);

// "linux-" and the architecture this program was built for.
std::string this_platform();

// Reads a manifest reply. Status 204 is no update (absent); another
// non-success status is a `no_platform` failure. A version that is not
// greater than `current` is no update; an unreadable manifest or version is
// an `other` failure; a newer release without an entry for `keys` is a
// `no_platform` failure.
Result<std::optional<Release>> read_manifest(long status, std::string_view body,
                                             std::string_view current,
                                             const std::vector<std::string>& keys);

}  // namespace rz::update
