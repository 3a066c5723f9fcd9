// Manifests: the reading rules as a table, and the two built-in sets.
#include "speech/models.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <set>

namespace rz::speech {
namespace {

// Everything but the one part is fixed and valid, so a fault comes from the part given. The
// totals, size 3 and packed 4, are those of kPart.
std::string manifest_with_part(const std::string& part_json) {
  return R"({"set":"s","created":"c","size":3,"packed":4,"licenses":[],"files":[{"path":"a/b","size":3,"sha256":"x","parts":[)" +
         part_json + "]}]}";
}
// Left without its closing brace so that a case can add further fields before closing it.
const std::string kPart =
    R"({"name":"00-00.gz","offset":0,"size":3,"sha256":"x","packed":4,"packed_sha256":"y")";

TEST(Manifest, ReadingRules) {
  struct Case {
    std::string text;
    std::string fault;  // empty: reads
  };
  // A null set reads like an absent one and unknown fields are passed over, but a repeated field
  // is a fault. Sizes must be written as integers: 2e9 is a whole number and is still refused, as
  // JSON reads it as floating point. The digests "x" and "y" pass, so reading does not check their
  // form.
  const Case cases[] = {
      {manifest_with_part(kPart + "}"), ""},
      {manifest_with_part(kPart + R"(,"set":null})"), ""},
      {manifest_with_part(kPart + R"(,"future":{"x":[1]}})"), ""},
      {manifest_with_part(kPart + R"(,"size":3})"), "duplicate field size"},
      {manifest_with_part(
           R"({"name":"p","offset":0,"size":-1,"sha256":"x","packed":4,"packed_sha256":"y"})"),
       "field size: expected a non-negative integer"},
      {manifest_with_part(
           R"({"name":"p","offset":0,"size":1.5,"sha256":"x","packed":4,"packed_sha256":"y"})"),
       "field size: expected a non-negative integer"},
      {manifest_with_part(
           R"({"name":"p","offset":0,"size":2e9,"sha256":"x","packed":4,"packed_sha256":"y"})"),
       "field size: expected a non-negative integer"},
      {manifest_with_part(R"({"name":"p","offset":0,"size":3,"sha256":"x","packed":4})"),
       "missing field packed_sha256"},
      {manifest_with_part(kPart + R"(,"set":5})"), "field set: expected a text"},
      {manifest_with_part(kPart + "}") + " x", "the text is not valid JSON"},
      {R"({"set":"s","created":"c","size":1,"packed":1,"files":[]})", "missing field licenses"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.fault.empty()) {
      // error() may be called only when there is no value, hence the condition inside the message.
      EXPECT_TRUE(m.has_value()) << c.text << ": " << (m ? "" : m.error());
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error(), c.fault) << c.text;
    }
  }
  auto m = parse_manifest(manifest_with_part(kPart + R"(,"set":null})"));
  ASSERT_TRUE(m);
  // The part names no set, so its address uses the manifest's own, "s", between the base and the
  // part's name.
  EXPECT_EQ(part_url("http://h/d/", *m, m->files[0].parts[0]), "http://h/d/s/00-00.gz");
}

TEST(Manifest, BuiltInSetsAddUp) {
  struct Case {
    std::string_view text, set;
    std::size_t files;
    std::uint64_t size, packed;
  };
  // The totals are written out here as well, so a changed built-in manifest fails even when its
  // own sums still agree.
  for (auto c : {Case{builtin_manifest_text(), kCurrentSet, 12, 2065720253, 1446999970},
                 Case{builtin_previous_manifest_text(), kPreviousSet, 8, 1896492300, 1317418792}}) {
    auto m = parse_manifest(c.text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->set, c.set);
    ASSERT_EQ(m->files.size(), c.files);
    std::uint64_t size = 0, packed = 0;
    // Kept across all files of a manifest, as a part's address has only the set and the part's
    // name: two files with the same part name would share one address.
    std::set<std::string> names;
    for (const auto& f : m->files) {
      size += f.size;
      std::uint64_t at = 0;
      for (const auto& p : f.parts) {
        // Each part must start where the one before it ended, without gap or overlap, and the last
        // must end at the file's size.
        EXPECT_EQ(p.offset, at) << p.name;
        at += p.size;
        packed += p.packed;
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
      }
      EXPECT_EQ(at, f.size) << f.path;
    }
    // The sums are compared with the expected totals and the manifest's stated totals with the
    // same, so all three must agree.
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(m->packed, c.packed);
  }
  auto cur = *parse_manifest(builtin_manifest_text());
  auto prev = *parse_manifest(builtin_previous_manifest_text());
  // The first eight files have the same paths in both sets. In the current manifest their first
  // parts name a set to be found under, in the previous one they name none, and neither does the
  // current set's ninth file.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(cur.files[i].path, prev.files[i].path);
    EXPECT_EQ(cur.files[i].parts[0].set, std::optional<std::string>("zh-en-2026-11"));
    EXPECT_EQ(prev.files[i].parts[0].set, std::nullopt);
  }
  EXPECT_EQ(cur.files[8].parts[0].set, std::nullopt);
  EXPECT_EQ(cur.licenses.size(), 4u);
  EXPECT_EQ(prev.licenses.size(), 3u);
}

TEST(SpeechEnv, KeysFoldersAndOverrides) {
  // The space, the slash and both bytes of the accented letter are dropped, while letters, digits
  // and the colon stay. A key can end up empty, as the last of these checks shows.
  EXPECT_EQ(clean_speech_key("window:main 1/\xc3\xa9", 80), "window:main1");
  EXPECT_EQ(clean_speech_key(std::string(100, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(clean_speech_key(" /\xc3\xa9", 80), "");

  // The environment as it was, put back at the end.
  struct Keep {
    // Optional, because a variable that is not set differs from one set to an empty text. The
    // values are copied, as a later setenv may invalidate what getenv returned.
    std::optional<std::string> home, profile;
    Keep() {
      if (const char* h = std::getenv("HOME")) home = h;
      if (const char* u = std::getenv("USERPROFILE")) profile = u;
    }
    ~Keep() {
      if (home) setenv("HOME", home->c_str(), 1);
      if (!profile) unsetenv("USERPROFILE");
    }
  } keep;
  // An empty folder variable counts as not set. HOME goes before USERPROFILE, and an empty HOME
  // still counts as set: it gives the relative .rivazeru/speech and USERPROFILE is not looked at.
  // With neither, the folder lies under ".".
  struct Case {
    const char *dir, *home, *profile;
    std::string want;
  };
  for (auto c :
       {Case{"", "/h", nullptr, "/h/.rivazeru/speech"}, Case{"/models", "/h", nullptr, "/models"},
        Case{nullptr, nullptr, "/u/u1", "/u/u1/.rivazeru/speech"},
        Case{nullptr, nullptr, nullptr, "./.rivazeru/speech"},
        Case{nullptr, "", "/u/u1", ".rivazeru/speech"}}) {
    // A null pointer removes the variable, an empty text sets it to nothing; the cases need both.
    auto set = [](const char* n, const char* v) {
      if (v)
        setenv(n, v, 1);
      else
        unsetenv(n);
    };
    set("RIVAZERU_SPEECH_DIR", c.dir);
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    EXPECT_EQ(models_folder_from_env().string(), c.want);
  }
  unsetenv("RIVAZERU_SPEECH_DIR");

  // The gate only has to exist, even empty, for the address to be taken from the environment. The
  // address gets a final slash if it lacks one, and an empty one falls back to the default.
  struct Url {
    const char *gate, *value;
    std::string want;
  };
  for (auto c : {Url{nullptr, "http://x/y", std::string(kDefaultDownloadBase)},
                 Url{"", "http://x/y", "http://x/y/"}, Url{"1", "http://x/y/", "http://x/y/"},
                 Url{"1", "", std::string(kDefaultDownloadBase)}}) {
    if (c.gate)
      setenv("ROZUZOVER_ALLOW_ENV", c.gate, 1);
    else
      unsetenv("ROZUZOVER_ALLOW_ENV");
    setenv("ROZUZOVER_SPEECH_BASE_URL", c.value, 1);
    EXPECT_EQ(download_base_url(), c.want) << (c.gate ? c.gate : "(no gate)") << " " << c.value;
  }
  // The environment belongs to the whole process, so leftovers would reach the tests that run
  // later.
  unsetenv("ROZUZOVER_ALLOW_ENV");
  unsetenv("ROZUZOVER_SPEECH_BASE_URL");
}

}  // namespace
}  // namespace rz::speech
