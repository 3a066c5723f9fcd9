/*
 * Turns manifest JSON into Manifest values, builds local paths and download addresses from them,
 * and reads the environment settings of the speech module. parse_manifest descends through
 * read_file and read_part and through read_license, and the first bad field ends the whole read
 * with its message. The field checks come from the record helpers, so a manifest is either
 * complete or not returned at all.
 */
#include "speech/models.h"

#include <cstdlib>

#include "base/text.h"
#include "speech/records.h"

namespace rz::speech {
namespace {

#include "speech/builtin_manifests.inc"

using Fault = std::unexpected<std::string>;

// The pair loops write through pointers into p, so a new required field needs only one more entry
// of key and target.
std::expected<Part, std::string> read_part(const Json& j) {
  Part p;
  auto name = record_text(j, "name");
  if (!name) return Fault(name.error());
  p.name = *name;
  for (auto [key, out] :
       {std::pair{"offset", &p.offset}, {"size", &p.size}, {"packed", &p.packed}}) {
    auto v = record_u64(j, key);
    if (!v) return Fault(v.error());
    *out = *v;
  }
  for (auto [key, out] : {std::pair{"sha256", &p.sha256}, {"packed_sha256", &p.packed_sha256}}) {
    auto v = record_text(j, key);
    if (!v) return Fault(v.error());
    *out = *v;
  }
  // The only optional field of a manifest; null counts the same as absent, and both leave the
  // choice of folder to part_url.
  if (auto it = j.find("set"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fault("field set: expected a text");
    p.set = it->get<std::string>();
  }
  return p;
}

std::expected<SetFile, std::string> read_file(const Json& j) {
  SetFile f;
  auto path = record_text(j, "path");
  if (!path) return Fault(path.error());
  f.path = *path;
  auto size = record_u64(j, "size");
  if (!size) return Fault(size.error());
  f.size = *size;
  auto sha = record_text(j, "sha256");
  if (!sha) return Fault(sha.error());
  f.sha256 = *sha;
  // Yields a pointer into j rather than a copy, hence the double dereference below.
  auto parts = record_field(j, "parts");
  if (!parts) return Fault(parts.error());
  if (!(*parts)->is_array()) return Fault("field parts: expected a list");
  for (const auto& e : **parts) {
    auto p = read_part(e);
    if (!p) return Fault(p.error());
    f.parts.push_back(std::move(*p));
  }
  return f;
}

std::expected<ModelLicense, std::string> read_license(const Json& j) {
  ModelLicense l;
  for (auto [key, out] : {std::pair{"covers", &l.covers},
                          {"model", &l.model},
                          {"license", &l.license},
                          {"source", &l.source}}) {
    auto v = record_text(j, key);
    if (!v) return Fault(v.error());
    *out = *v;
  }
  return l;
}

}  // namespace

// Repeated keys are refused by parse_record_text. Fields with other names are ignored, and empty
// lists of files or licences are accepted.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto j = parse_record_text(text);
  if (!j) return Fault(j.error());
  Manifest m;
  for (auto [key, out] : {std::pair{"set", &m.set}, {"created", &m.created}}) {
    auto v = record_text(*j, key);
    if (!v) return Fault(v.error());
    *out = *v;
  }
  for (auto [key, out] : {std::pair{"size", &m.size}, {"packed", &m.packed}}) {
    auto v = record_u64(*j, key);
    if (!v) return Fault(v.error());
    *out = *v;
  }
  auto files = record_field(*j, "files");
  if (!files) return Fault(files.error());
  if (!(*files)->is_array()) return Fault("field files: expected a list");
  for (const auto& e : **files) {
    auto f = read_file(e);
    if (!f) return Fault(f.error());
    m.files.push_back(std::move(*f));
  }
  auto licenses = record_field(*j, "licenses");
  if (!licenses) return Fault(licenses.error());
  if (!(*licenses)->is_array()) return Fault("field licenses: expected a list");
  for (const auto& e : **licenses) {
    auto l = read_license(e);
    if (!l) return Fault(l.error());
    m.licenses.push_back(std::move(*l));
  }
  return m;
}

std::string_view builtin_manifest_text() { return kCurrentManifest; }
std::string_view builtin_previous_manifest_text() { return kPreviousManifest; }

// Adds one component per "/" so that the path type puts in the platform's separator: "a/b/c.txt"
// becomes three components. Without a slash left, substr takes the whole rest and the loop ends.
std::filesystem::path manifest_relative(const std::string& file_path) {
  std::filesystem::path out;
  std::string_view rest = file_path;
  while (true) {
    auto slash = rest.find('/');
    out /= std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::filesystem::path set_file_path(const std::filesystem::path& models_folder,
                                    const std::string& set, const std::string& file_path) {
  return models_folder / set / manifest_relative(file_path);
}

// A part with its own set is fetched from that folder, so a manifest for set "new" can use a part
// served under "old": base, "old/", then the name.
std::string part_url(const std::string& base_url, const Manifest& manifest, const Part& part) {
  return base_url + part.set.value_or(manifest.set) + "/" + part.name;
}

// An empty ROZUZOVER_ALLOW_ENV still opens the gate, whereas an empty value of the requested
// variable counts as not set.
std::optional<std::string> allowed_env(const char* name) {
  const char* gate = std::getenv("ROZUZOVER_ALLOW_ENV");
  if (!gate || !is_valid_utf8(gate)) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The limit counts kept characters, not those read: "a b-c" with n = 3 gives "ab-". Bytes of
// non-ASCII characters are dropped one by one.
std::string clean_speech_key(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (is_ascii_alnum(c) || c == '-' || c == ':' || c == '_') out.push_back(c);
  }
  return out;
}

// Read directly, without the allowed_env gate that download_base_url goes through.
std::filesystem::path models_folder_from_env() {
  if (const char* d = std::getenv("RIVAZERU_SPEECH_DIR"); d && *d) return d;
  std::filesystem::path home = ".";
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const char* u = std::getenv("USERPROFILE")) {
    home = u;
  }
  return home / ".rivazeru" / "speech";
}

std::string download_base_url() {
  auto v = allowed_env("ROZUZOVER_SPEECH_BASE_URL");
  if (!v) return std::string(kDefaultDownloadBase);
  // part_url appends the set folder directly, so a missing slash would run into the folder name.
  if (!v->ends_with('/')) v->push_back('/');
  return *v;
}

}  // namespace rz::speech
