// Reading the update manifest.
#include "desktop/update/manifest.h"

#include "desktop/update/failure.h"
#include "desktop/update/version.h"

namespace rz::update {
namespace {

// Turns the update server's reply into one of three outcomes: nothing to offer, a release, or a
// failure with a kind. The reply passes status, JSON and version checks in turn, and the platform
// entry is looked up only once the announced version proves newer than the running one. The keys
// for that lookup come from the caller, in order of preference. Nothing here touches the network
// or keeps state, and the signature is copied, not checked.
RpcError unreadable(std::string what) {
  return update_failure(FailureKind::other, "the update manifest is unreadable: " + what);
}

}  // namespace

// An empty kind gives the plain key alone; "linux-x86_64" with "bin" gives "linux-x86_64-bin",
// then "linux-x86_64".
std::vector<std::string> platform_keys(std::string_view platform, std::string_view installer_kind) {
  std::vector<std::string> keys;
  if (!installer_kind.empty())
    keys.push_back(std::string(platform) + "-" + std::string(installer_kind));
  keys.emplace_back(platform);
  return keys;
}

std::string this_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<Release>> read_manifest(long status, std::string_view body,
                                             std::string_view current,
                                             const std::vector<std::string>& keys) {
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status >= 300)
    return fail(
        update_failure(FailureKind::no_platform,
                       "the update manifest answered with status " + std::to_string(status)));
  JsonParseFailure why;
  auto doc = parse_json(body, kMaxJsonDepth, why);
  if (!doc) return fail(unreadable("not JSON: " + why.what));
  if (!doc->is_object()) return fail(unreadable("not a JSON object"));

  const Json* version = member(*doc, "version");
  if (!version || !version->is_string()) return fail(unreadable("no version"));
  const auto& version_text = version->get_ref<const std::string&>();
  auto announced = parse_version_loose(version_text);
  if (!announced)
    return fail(unreadable("the version " + version_text + " is not a semantic version"));
  auto running = parse_version_loose(current);
  if (!running)
    return fail(update_failure(FailureKind::other, "the running version " + std::string(current) +
                                                       " is not a semantic version"));
  // Not newer means no update even when the manifest lacks an entry for this platform, because
  // this return comes before the lookup. With 0.3.3 running, 0.3.3-rc.1 ends here, as a
  // pre-release ranks below its release.
  if (compare_semver(*announced, *running) <= 0) return std::optional<Release>();

  // The release's own entry: the first platform key present, or the top
  // object when the manifest has no platforms.
  const Json* entry = nullptr;
  if (const Json* platforms = member(*doc, "platforms")) {
    if (!platforms->is_object()) return fail(unreadable("platforms is not an object"));
    // The first key present wins even if its entry turns out malformed: the checks below then fail
    // rather than try the next key.
    for (const auto& key : keys) {
      if (const Json* e = member(*platforms, key.c_str())) {
        entry = e;
        break;
      }
    }
    // keys must not be empty here: its last element, the plain key from platform_keys, names the
    // platform in the failure text.
    if (!entry)
      return fail(update_failure(FailureKind::no_platform,
                                 "the update manifest has no entry for " + keys.back()));
  } else {
    entry = &*doc;
  }
  if (!entry->is_object()) return fail(unreadable("the platform entry is not an object"));
  const Json* url = member(*entry, "url");
  const Json* signature = member(*entry, "signature");
  if (!url || !url->is_string()) return fail(unreadable("the release has no url"));
  if (!signature || !signature->is_string())
    return fail(unreadable("the release has no signature"));

  Release r;
  r.version = version_text;
  if (const Json* notes = member(*doc, "notes"); notes && notes->is_string())
    r.notes = notes->get<std::string>();
  if (const Json* date = member(*doc, "pub_date")) r.date = *date;
  r.url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  // The move comes last because version_text, entry, url and signature all point into doc.
  r.manifest = std::move(*doc);
  return std::optional<Release>(std::move(r));
}

}  // namespace rz::update
