/*
 * Checks the text and number conversions, P-256 key handling and stored-record parsing that the
 * remote host relies on. Fixed inputs are compared with exact output text or an exact error
 * string, while fresh random keys serve where a property must hold for an arbitrary key. The host
 * key test builds one good stored form and damages copies of it, so a refusal can be traced to a
 * single change. The record tests parse JSON text and write it back, which pins defaults and
 * member order together. The tests share no state and can run in any order.
 */
#include "remote/crypto.h"

#include <gtest/gtest.h>

#include "remote/host.h"
#include "remote/records.h"

namespace rz::remote {
namespace {

TEST(RemoteCodecs, Base64urlAndFingerprintAndCode) {
  const Bytes b = {0xfb, 0xff, 0x00, 0x01};
  // These bytes split into the six-bit values 62, 63, 60, 0, 0 and 16, so the text holds both
  // characters that differ from plain base64, and it ends without padding.
  EXPECT_EQ(encode_base64url(b), "-_8AAQ");
  EXPECT_EQ(*decode_base64url("-_8AAQ"), b);
  // In turn: padding, a space, a length that leaves one character over (too few bits for a byte),
  // and the two characters of the standard alphabet.
  for (const char* bad : {"-_8AAQ==", "a b", "abcde", "+/"}) {
    EXPECT_EQ(decode_base64url(bad).error(), "bad base64url") << bad;
  }
  // The digest bytes are read as a big-endian number and its last six decimal digits are kept:
  // 4294967295 gives 967295, and 5 is padded with zeros to 000005.
  const Bytes five = {0, 0, 0, 5}, most = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(pairing_code_of_digest(five), "000005");
  EXPECT_EQ(pairing_code_of_digest(most), "967295");
  auto key = new_p256_key();
  // An uncompressed point has 65 bytes: 63 of them make 84 characters and the last two make 3
  // more.
  EXPECT_EQ(encode_base64url(key.public_key).size(), 87u);
  const auto digits = remote_fingerprint_digits(key.public_key);
  EXPECT_EQ(digits.size(), 12u);
  EXPECT_EQ(remote_fingerprint(key.public_key),
            digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4));
  EXPECT_EQ(relay_base("https://r.example//"), "https://r.example");
}

TEST(RemoteCodecs, ChannelIdsSaturate) {
  // A fraction is cut off, so 3.9 becomes 3; a negative number becomes 0 and one past 32 bits
  // becomes the largest 32-bit value. A string or a missing cid also reads as 0 instead of
  // failing.
  const std::pair<Json, std::uint32_t> cases[] = {
      {Json{{"cid", 3.9}}, 3}, {Json{{"cid", -5}}, 0}, {Json{{"cid", 1e12}}, 4294967295u},
      {Json{{"cid", "7"}}, 0}, {Json::object(), 0},    {Json{{"cid", 42}}, 42},
  };
  for (const auto& [msg, id] : cases) EXPECT_EQ(channel_id_of(msg), id) << to_text(msg);
}

TEST(RemoteCrypto, KeyAgreementMatchesBothWays) {
  auto a = new_p256_key(), b = new_p256_key();
  auto ab = ecdh_p256(a.secret, b.public_key), ba = ecdh_p256(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  // Comparing inside EXPECT_TRUE means that a failure does not print the shared secret.
  EXPECT_TRUE(*ab == *ba);
  // The prefix byte and X alone form a valid compressed point, so this is refused for its form and
  // not for its value.
  Bytes compressed(a.public_key.begin(), a.public_key.begin() + 33);
  compressed[0] = 0x02;
  EXPECT_EQ(parse_p256_public(compressed).error(), "bad public key");
  Bytes off = a.public_key;
  // Length and prefix stay right here. Changing the last bit of Y moves the point off the curve,
  // which the parser has to notice.
  off[64] ^= 1;
  EXPECT_EQ(parse_p256_public(off).error(), "bad public key");
}

// Each stored form and the exact reason it does not load with.
TEST(RemoteCrypto, HostKeyLoadingFailures) {
  const auto key = new_p256_key();
  const Json good = host_key_json(key);
  auto loaded = load_host_key(good);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->public_key, key.public_key);
  // Wiping works on a copy, because good is still the base of the cases below.
  Json wiped = good;
  wipe_host_key_json(wiped);
  EXPECT_EQ(wiped["jwk"]["d"], "");

  // Copies good for each call, so changes never add up from one case to the next.
  auto with = [&](auto change) {
    Json j = good;
    change(j);
    return j;
  };
  const auto other = host_key_json(new_p256_key());
  Json d31 = with([](Json&) {});
  {
    // A secret that starts with a zero byte is stored in 31 bytes and still loads.
    P256Key k;
    // About one key in 256 has a zero first byte, so this loop usually runs a few hundred times at
    // most a thousand or so before it stops.
    for (;;) {
      k = new_p256_key();
      if (k.secret.data()[0] == 0) break;
    }
    d31 = host_key_json(k);
    auto d = *decode_base64url(d31["jwk"]["d"].get<std::string>());
    // The dropped byte is the most significant one and is zero, so the number, and with it the
    // public key, stays the same.
    d.erase(d.begin());
    d31["jwk"]["d"] = encode_base64url(d);
  }
  EXPECT_TRUE(load_host_key(d31)) << "31-byte d";
  EXPECT_TRUE(load_host_key(with([](Json& j) {
    j["jwk"].erase("key_ops");
    j["jwk"].erase("ext");
  })));

  struct Case {
    const char* name;
    Json stored;
    const char* reason;
  };
  // A missing jwk and a jwk of the wrong type give different reasons. An x of the wrong length has
  // no reason of its own: it fails the comparison with the public key derived from d.
  const Case cases[] = {
      {"no jwk", with([](Json& j) { j.erase("jwk"); }), "no jwk"},
      {"pub a number", with([](Json& j) { j["pub"] = 5; }), "no pub"},
      {"RSA", with([](Json& j) { j["jwk"]["kty"] = "RSA"; }), "not a P-256 key"},
      {"other curve", with([](Json& j) { j["jwk"]["crv"] = "P-384"; }), "not a P-256 key"},
      {"jwk a string", with([](Json& j) { j["jwk"] = "x"; }), "not a P-256 key"},
      {"no d", with([](Json& j) { j["jwk"].erase("d"); }), "JWK without d"},
      {"d not base64url", with([](Json& j) { j["jwk"]["d"] = "a=b"; }), "bad base64url"},
      {"d of 33 bytes", with([](Json& j) { j["jwk"]["d"] = encode_base64url(Bytes(33, 1)); }),
       "bad private key"},
      {"d of 23 bytes", with([](Json& j) { j["jwk"]["d"] = encode_base64url(Bytes(23, 1)); }),
       "bad private key"},
      {"d zero", with([](Json& j) { j["jwk"]["d"] = encode_base64url(Bytes(32, 0)); }),
       "bad private key"},
      {"no x", with([](Json& j) { j["jwk"].erase("x"); }), "JWK without x"},
      {"x of 31 bytes", with([](Json& j) { j["jwk"]["x"] = encode_base64url(Bytes(31, 1)); }),
       "the JWK's public part is not its key's"},
      {"x of another key", with([&](Json& j) { j["jwk"]["x"] = other["jwk"]["x"]; }),
       "the JWK's public part is not its key's"},
      {"pub cut to 64", with([&](Json& j) {
         Bytes p = key.public_key;
         p.pop_back();
         j["pub"] = encode_base64url(p);
       }),
       "the public key is not the JWK's"},
  };
  for (const auto& c : cases) {
    auto got = load_host_key(c.stored);
    // Stops at the first case that loads, since the error below can be read only from a failed
    // result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.reason) << c.name;
  }
}

TEST(RemoteRecords, StateReadsStrictlyAndWritesInOrder) {
  // The members left out here take their defaults, and the writer then puts them all out in a
  // fixed order, which the comparison of whole texts checks.
  auto s = parse_state_text(R"( {"version":1,"key":{}} )");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      to_text(state_json(*s)),
      R"({"version":1,"key":{},"registration":null,"screens":[],"seen":[],"disabled":false})");
  // Leaving screens out is allowed but null is not. The others are a negative version, one just
  // past 32 bits (4294967296), a missing key, a repeated member, text after the object and a
  // fractional time.
  const char* bad[] = {
      R"({"version":1,"key":{},"screens":null})",
      R"({"version":-1,"key":{}})",
      R"({"version":4294967296,"key":{}})",
      R"({"version":1})",
      R"({"version":1,"key":{},"version":1})",
      R"({"version":1,"key":{}} x)",
      R"({"version":1,"key":{},"screens":[{"id":"a","name":"n","platform":"p","pub":"k","pairedAt":1.5}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_state_text(text)) << text;
  // An unknown member such as odd does not stop the load, and a push with just a platform gets
  // defaults for its other two fields.
  auto push = parse_state_text(
      R"({"version":1,"key":{},"registration":null,"odd":[1],"screens":[{"id":"a","name":"n","platform":"p","pub":"k","pairedAt":2,"push":{"platform":"fcm"}}]})");
  ASSERT_TRUE(push) << push.error();
  EXPECT_EQ(push->screens.at(0).push, (PushRegistration{"fcm", "", false}));
  // Members missing from a log entry are written back as explicit nulls.
  auto log = parse_log_text(
      R"([{"id":1,"kind":"pairing","screen":"s","screenName":"n","connectedAt":3}])");
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(
      to_text(log_json(*log)),
      R"([{"id":1,"kind":"pairing","screen":"s","screenName":"n","connectedAt":3,"disconnectedAt":null,"outcome":null,"info":null}])");
}

}  // namespace
}  // namespace rz::remote
