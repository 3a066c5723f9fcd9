// The updater's rules without the network: version order, minisign reading
// and verification, manifest reading, the progress gate, the periodic
// check's due rule and the failure texts.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "base/text.h"
#include "desktop/config/plugin_settings.h"
#include "desktop/update/failure.h"
#include "desktop/update/manifest.h"
#include "desktop/update/minisign.h"
#include "desktop/update/tests/update_fixture.h"
#include "desktop/update/updater.h"
#include "desktop/update/version.h"

namespace rz::update {
namespace {

using testing::bytes_of;
using testing::TestKey;

// Runs the updater's rules on inputs built in memory, often as a table of cases that a loop feeds
// to one function. TestKey makes keys and signature files on the spot, so the signature tests can
// start from a valid file and spoil one thing at a time. Refusals are checked by failure kind and
// not by wording, except in the last test, which is about the texts; it alone uses this fixture,
// since the texts depend on the interface language.
struct English : ::testing::Test {
  void SetUp() override { set_ui_lang(Lang::en); }
};

// SemVer ignores build metadata when ranking; here it breaks a tie, and a version with it ranks
// above the same one without. read_manifest relies on this order, so 0.3.3+1 would be offered to a
// running 0.3.3.
TEST(Versions, OrderFollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.3.3", "0.3.3", 0},
      {"0.3.4", "0.3.3", 1},
      {"0.10.0", "0.9.9", 1},  // numbers, not text
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},  // a pre-release ranks below its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numbers below words
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.2", "1.0.0+build.1", 1},  // build metadata breaks the tie
      {"1.0.0", "1.0.0+build", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto cmp = compare_semver(*a, *b);
    int sign = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
}

TEST(Versions, MalformedTextsDoNotParse) {
  // Some less obvious ones: a numeric pre-release part may not have a leading zero, an identifier
  // between dots may not be empty, and twenty nines exceed 18446744073709551615, the most that 64
  // bits can hold. The "v" prefix is refused here, yet accepted by parse_version_loose below.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.x",
        "v1.2.3", " 1.2.3", "1.2.3-ä", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Leading zeros are allowed in build metadata, so "+007" comes back unchanged, while the "v" is
  // dropped.
  ASSERT_TRUE(parse_version_loose("v1.2.3-rc.1+007"));
  EXPECT_EQ(parse_version_loose("v1.2.3-rc.1+007")->text(), "1.2.3-rc.1+007");
}

// The five parts are major, minor, patch, pre-release and build. Unlike ranking, this check asks
// for equality, so a release signed as 0.3.4+a doesn't pass for 0.3.4+b; a leading v or V makes no
// difference.
TEST(Versions, SignedVersionMatchesInAllFiveParts) {
  EXPECT_TRUE(same_version("v0.3.4", "0.3.4"));
  EXPECT_TRUE(same_version("0.3.4", "V0.3.4"));
  EXPECT_FALSE(same_version("0.3.4", "0.3.5"));
  EXPECT_FALSE(same_version("0.3.4-rc.1", "0.3.4"));
  EXPECT_FALSE(same_version("0.3.4+a", "0.3.4+b"));
  // Unparsable texts must be identical.
  EXPECT_TRUE(same_version("nightly", "nightly"));
  EXPECT_FALSE(same_version("nightly", "Nightly"));
  EXPECT_FALSE(same_version("0.3.4", "0.3.4 "));
}

TEST(Minisign, PublicKeyIsReadInEachForm) {
  TestKey key;
  auto file = key.public_key_file();
  auto key_line = file.substr(file.find('\n') + 1);
  for (const auto& form : {key.pubkey_setting(), file, key_line}) {
    auto k = parse_minisign_public_key(form);
    ASSERT_TRUE(k) << form << ": " << k.error();
    EXPECT_EQ(k->key_id, key.key_id());
  }
  EXPECT_EQ(key.pubkey_setting().size(), 152u);  // the length the settings carry
  const std::string line_of_file = key_line.substr(0, key_line.size() - 1);
  // Swaps the two algorithm bytes and encodes again, so the key still has 42 bytes and only the
  // algorithm can be the reason for refusal.
  auto with_algorithm = [&](std::string_view algorithm) {
    auto raw = *base64_decode_string(line_of_file);
    raw.replace(0, 2, algorithm);
    return base64_encode(bytes_of(raw));
  };
  // Dropping four base64 characters from the key line removes three bytes: 39 remain, the text
  // still decodes, and only the length check catches it. Cutting the setting to 151 characters
  // leaves a length that is no multiple of four.
  const std::string bad[] = {
      "",
      "not base64!",
      "dW50cnVzdGVkIGNvbW1lbnQ6IHgK",  // comment only
      key.pubkey_setting().substr(0, 151),
      base64_encode(bytes_of("untrusted comment: x\n" + with_algorithm("ED") + "\n")),
      base64_encode(bytes_of("untrusted comment: x\n" + line_of_file.substr(4) + "\n")),
      base64_encode(bytes_of("trusted comment: x\n" + line_of_file + "\n")),
      key.pubkey_setting() + "AAAA",
  };
  for (const std::string& text : bad) {
    auto k = parse_minisign_public_key(text);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(failure_kind(k.error()), FailureKind::other);
  }
}

TEST(Minisign, TheBuiltInKeyIsAPublicKeyFile) {
  EXPECT_EQ(updater_public_key().size(), 152u);
  auto k = parse_minisign_public_key(updater_public_key());
  EXPECT_TRUE(k) << k.error();
}

TEST(Minisign, SignaturesVerifyOnlyForTheirKeyBytesAndComment) {
  TestKey key;
  auto pub = *parse_minisign_public_key(key.pubkey_setting());
  auto data = bytes_of("the program's bytes");

  // Both algorithms, in the file form and the base64 form.
  for (bool prehashed : {true, false}) {
    auto file = key.signature_file(data, "version:1.0.0", prehashed);
    auto sig = parse_minisign_signature(file);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify_minisign(pub, *sig, data)) << prehashed;
    auto b64 = parse_minisign_signature(base64_encode(bytes_of(file)));
    ASSERT_TRUE(b64);
    EXPECT_TRUE(verify_minisign(pub, *b64, data));
  }

  // Reading and verifying are folded into one result, so a case may be refused at either stage,
  // provided the kind is `signature`. A failing ASSERT leaves only this lambda, and the remaining
  // cases still run.
  auto expect_refused = [&](const MinisignPublicKey& k, const std::string& sig_text,
                            std::span<const std::uint8_t> bytes, const char* what) {
    auto sig = parse_minisign_signature(sig_text);
    Result<void> r = sig ? verify_minisign(k, *sig, bytes) : Result<void>(fail(sig.error()));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(failure_kind(r.error()), FailureKind::signature) << what;
  };
  auto good = key.signature_file(data, "version:1.0.0");

  TestKey other;
  expect_refused(pub, other.signature_file(data, "version:1.0.0"), data, "another key, another id");
  // With the id copied, the early id comparison passes and the refusal has to come from the
  // Ed25519 check itself.
  TestKey impostor;
  impostor.set_key_id(key.key_id());
  expect_refused(pub, impostor.signature_file(data, "version:1.0.0"), data, "another key, same id");

  auto tampered = data;
  tampered[0] ^= 1;
  expect_refused(pub, good, tampered, "a changed byte");
  auto longer = data;
  longer.push_back(0);
  expect_refused(pub, good, longer, "an added byte");

  // The trusted comment is bound by the global signature.
  auto edited = good;
  // 13 is the length of "version:1.0.0". The signature over the data stays valid, so only the
  // global signature can refuse this file.
  edited.replace(edited.find("version:1.0.0"), 13, "version:9.9.9");
  expect_refused(pub, edited, data, "an edited trusted comment");

  // Malformed files.
  expect_refused(pub, "%%%", data, "not base64");
  expect_refused(pub, base64_encode(std::vector<std::uint8_t>{0xff, 0xfe, 0x00}), data, "not text");
  expect_refused(pub, good.substr(0, good.find("trusted comment")), data, "two lines");
  auto bad_alg = good;
  {
    auto line_start = bad_alg.find('\n') + 1;
    auto raw =
        *base64_decode(bad_alg.substr(line_start, bad_alg.find('\n', line_start) - line_start));
    // The algorithm becomes "EX" while the size stays 74 bytes, so the refusal comes from the
    // algorithm test and not from the length check.
    raw[1] = 'X';
    bad_alg.replace(line_start, bad_alg.find('\n', line_start) - line_start, base64_encode(raw));
  }
  expect_refused(pub, bad_alg, data, "unknown algorithm");
}

TEST(Minisign, ReleaseCheckBindsTheAnnouncedVersion) {
  TestKey key;
  auto pub = *parse_minisign_public_key(key.pubkey_setting());
  auto data = bytes_of("payload");
  auto sign = [&](const std::string& comment) {
    return base64_encode(bytes_of(key.signature_file(data, comment)));
  };
  EXPECT_TRUE(verify_release(pub, sign("timestamp:1\tversion:v0.4.0"), data, "0.4.0", true));
  EXPECT_TRUE(verify_release(pub, sign("version:0.4.0\tfile:x"), data, "0.4.0", true));
  // Without the requirement the version field is not consulted.
  EXPECT_TRUE(verify_release(pub, sign("timestamp:1"), data, "0.4.0", false));

  // "version:" stands inside the file field here and does not open one, so the signature counts as
  // naming no version.
  auto missing = verify_release(pub, sign("timestamp:1\tfile:version:0.4.0"), data, "0.4.0", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_kind(missing.error()), FailureKind::unsigned_version);

  auto other = verify_release(pub, sign("version:0.3.9"), data, "0.4.0", true);
  ASSERT_FALSE(other);
  EXPECT_EQ(failure_kind(other.error()), FailureKind::signed_version);
  EXPECT_EQ((*other.error().data)["signed"], "0.3.9");
  EXPECT_EQ((*other.error().data)["announced"], "0.4.0");
}

TEST(Manifest, RepliesBecomeNoUpdateReleaseOrFailure) {
  const std::vector<std::string> keys = platform_keys("linux-x86_64", "bin");
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<FailureKind> failure;  // none: success
    std::optional<std::string> url;      // the release's url; none: no update
  };
  // The plain key comes first in this text and the two urls differ, so the "specific key first"
  // case shows that the order of keys decides, not the order in the manifest. The cases that use
  // it add the outer braces.
  const std::string platforms =
      R"("platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"s1"},)"
      R"("linux-x86_64-bin":{"url":"https://x/bin","signature":"s2"}})";
  // The cases run against version 0.3.3. The 500 reply carries valid JSON, so its status alone
  // makes it fail; the equal, older and pre-release rows do have a matching entry, so their
  // version alone makes them no update.
  const Case cases[] = {
      {"204", 204, "", std::nullopt, std::nullopt},
      {"server error", 500, "{}", FailureKind::no_platform, std::nullopt},
      {"not JSON", 200, "<html>", FailureKind::other, std::nullopt},
      {"not an object", 200, "[1]", FailureKind::other, std::nullopt},
      {"no version", 200, R"({"url":"u","signature":"s"})", FailureKind::other, std::nullopt},
      {"bad version", 200, R"({"version":"next","url":"u","signature":"s"})", FailureKind::other,
       std::nullopt},
      {"equal", 200, R"({"version":"0.3.3",)" + platforms + "}", std::nullopt, std::nullopt},
      {"older", 200, R"({"version":"0.3.2",)" + platforms + "}", std::nullopt, std::nullopt},
      {"pre-release of current", 200, R"({"version":"0.3.3-rc.1",)" + platforms + "}", std::nullopt,
       std::nullopt},
      {"specific key first", 200, R"({"version":"v0.4.0",)" + platforms + "}", std::nullopt,
       "https://x/bin"},
      {"plain key", 200,
       R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"s"}}})",
       std::nullopt, "https://x/plain"},
      {"other platform only", 200,
       R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       FailureKind::no_platform, std::nullopt},
      {"top-level url", 200, R"({"version":"0.4.0","url":"https://x/top","signature":"s"})",
       std::nullopt, "https://x/top"},
      {"no signature", 200, R"({"version":"0.4.0","url":"https://x/top"})", FailureKind::other,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.status, c.body, "0.3.3", keys);
    if (c.failure) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(failure_kind(r.error()), *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.url.has_value()) << c.name;
    if (c.url) {
      EXPECT_EQ((*r)->url, *c.url) << c.name;
    }
  }

  // A pub_date that is an object shows that the field is passed on without a check of its type.
  auto full = read_manifest(
      200, R"({"version":"0.4.0","notes":"Fixes","pub_date":{"d":1},"url":"u","signature":"s"})",
      "0.3.3", keys);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->notes, "Fixes");
  EXPECT_EQ((*full)->date, Json::parse(R"({"d":1})"));
  // Notes of the wrong type are dropped without failing the release, and a missing pub_date reads
  // as null.
  auto bare = read_manifest(200, R"({"version":"0.4.0","notes":7,"url":"u","signature":"s"})",
                            "0.3.3", keys);
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_TRUE((*bare)->date.is_null());
}

TEST(Progress, PublishesAboutFiftyTimesOrPerMebibyte) {
  auto published = [](std::optional<std::uint64_t> total, std::uint64_t bytes,
                      std::uint64_t piece) {
    ProgressGate gate(total);
    std::vector<std::uint64_t> at;
    for (std::uint64_t sent = 0; sent < bytes; sent += piece)
      if (gate.add(piece)) at.push_back(gate.done());
    return at;
  };
  // A hundred one-byte pieces publish at 2, 4 and so on to 100. With a total of 49 a fiftieth is
  // less than one byte, so each piece publishes.
  auto hundred = published(100, 100, 1);
  ASSERT_EQ(hundred.size(), 50u);
  for (std::size_t i = 0; i < hundred.size(); ++i) EXPECT_EQ(hundred[i], 2 * (i + 1));
  auto small = published(49, 49, 1);
  EXPECT_EQ(small.size(), 49u);
  // Without a total: each full mebibyte; the partial rest is not published.
  auto open = published(std::nullopt, (5u << 20) / 2, 64u << 10);
  // 2.5 MiB in 64 KiB pieces are 40 pieces; the 16th and the 32nd complete a mebibyte, and the
  // last 8 publish nothing.
  EXPECT_EQ(open, (std::vector<std::uint64_t>{1u << 20, 2u << 20}));
  // Pieces that do not fall on the step still end with the 100 % event.
  auto uneven = published(1000, 1000, 8);
  // A fiftieth of 1000 is 20, and pieces of 8 first pass it at 24.
  EXPECT_EQ(uneven.front(), 24u);
  EXPECT_EQ(uneven.back(), 1000u);
}

TEST(PeriodicCheck, DueOnceADay) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    Json checked;  // null: absent
    bool due;
  };
  // Times are in milliseconds, and a day is 86,400,000 of them. The limit is inclusive: exactly a
  // day is due, a millisecond less isn't. Values that aren't a positive integer count as never
  // checked, and a time in the future counts as recent.
  const Case cases[] = {
      {"absent", nullptr, true},
      {"zero", 0, true},
      {"not an integer", "yesterday", true},
      {"negative", -5, true},
      {"fractional", 1.5, true},
      {"just now", now, false},
      {"a millisecond short of a day", now - 86'399'999, false},
      {"a day", now - 86'400'000, true},
      {"clock went back", now + 10'000, false},
  };
  for (const auto& c : cases) {
    Json record = Json::object();
    record["state"] = "idle";
    if (!c.checked.is_null()) record["checkedAt"] = c.checked;
    EXPECT_EQ(automatic_check_due(record, now), c.due) << c.name;
  }
}

TEST_F(English, FailureTextsNameTheSiteAndVersions) {
  EXPECT_EQ(
      update_error_text(signed_for_other_version("0.3.9", "0.4.0"), "example.test"),
      "The update was refused: it was signed for 0.3.9, not the 0.4.0 it claims to be. Nothing was "
      "installed.");
  // The detail "x" doesn't appear: for this kind the text is built from the kind and the site
  // name, whereas `other` and the plain internal error below show their own message.
  auto unreachable = update_error_text(update_failure(FailureKind::request, "x"), "example.test");
  EXPECT_EQ(unreachable, "example.test can't be reached right now: Rozuzover looks again later.");
  EXPECT_EQ(update_error_text(update_failure(FailureKind::other, "the component's words"), "d"),
            "the component's words");
  EXPECT_EQ(update_error_text(RpcError::msg(ErrorCode::internal, "plain"), "d"), "plain");
  set_ui_lang(Lang::zh);
  EXPECT_EQ(update_error_text(update_failure(FailureKind::no_platform, "x"), "d"),
            "这台电脑的系统还没有更新。");
  // Restores English for tests that run later in the same process. The checks above are EXPECTs,
  // which don't leave the test when they fail, so this line is still reached.
  set_ui_lang(Lang::en);
}

}  // namespace
}  // namespace rz::update
