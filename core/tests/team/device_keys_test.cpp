// The key store's rows and this computer's device identity: one identity
// from concurrent first uses, the hand-over to the first account, and a
// store that cannot be read at start, which must never lead to a new
// identity or key written over the old rows.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/account/account.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/team/device.h"
#include "core/team/keys.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"

namespace rz {
namespace {

using testing::CoreFixture;

class DeviceKeys : public CoreFixture {
 protected:
  std::string enc_of(const std::string& where) {
    std::string out;
    (void)core->store->exec("SELECT enc FROM keys WHERE " + where, {},
                            [&out](const SqlRow& row) -> Result<void> {
                              out = row.text(0).value_or("");
                              return {};
                            });
    return out;
  }
};

TEST_F(DeviceKeys, RowsByEpochAndContext) {
  const auto k1 = seal::SecretBytes::random(32);
  const auto k3 = seal::SecretBytes::random(32);
  EXPECT_FALSE(latest_key_epoch(*core, "w", "", "team"));
  ASSERT_TRUE(save_key(*core, "w", "o", "read", 1, k1));
  ASSERT_TRUE(save_key(*core, "w", "o", "read", 3, k3));
  EXPECT_EQ(latest_key_epoch(*core, "w", "o", "read"), 3);
  EXPECT_FALSE(load_key(*core, "w", "o", "read", 2));
  EXPECT_EQ(load_key(*core, "w", "o", "read", 3)->span()[0], k3.span()[0]);

  // Saving again keeps one row and seals afresh.
  const std::string before = enc_of("epoch = 1");
  ASSERT_TRUE(save_key(*core, "w", "o", "read", 1, k1));
  EXPECT_NE(enc_of("epoch = 1"), before);
  EXPECT_EQ(enc_of("epoch = 1").size(), 98u);

  // A sealed value moved to another row does not open there; nor does one
  // with a trailing "=".
  const std::string moved = enc_of("epoch = 3");
  for (const std::string& text : {moved, enc_of("epoch = 1") + "="}) {
    ASSERT_TRUE(core->store->exec(
        "UPDATE keys SET enc = ? WHERE ws = 'w' AND env_id = 'o' AND slot = 'read' AND epoch = 1",
        {std::string_view(text)}));
    EXPECT_FALSE(load_key(*core, "w", "o", "read", 1));
  }
}

// The highest epoch read is taken again only while nothing wrote to the
// keys table since: a new epoch, a row moved to another workspace, every
// row of a workspace removed, each is read anew, in any of the slots read
// before.
TEST_F(DeviceKeys, TheLatestEpochIsReadAgainAfterEveryWriteOfTheKeys) {
  const auto key = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, "w", "", "team", 1, key));
  ASSERT_TRUE(save_key(*core, "w", "o", "read", 2, key));
  EXPECT_EQ(latest_key_epoch(*core, "w", "", "team"), 1);
  EXPECT_EQ(latest_key_epoch(*core, "w", "o", "read"), 2);
  EXPECT_FALSE(latest_key_epoch(*core, "w2", "o", "read"));

  ASSERT_TRUE(save_key(*core, "w", "", "team", 2, key));
  EXPECT_EQ(latest_key_epoch(*core, "w", "", "team"), 2);
  EXPECT_EQ(latest_key_epoch(*core, "w", "o", "read"), 2);

  ASSERT_TRUE(core->store->transaction([](LocalStore::Tx& tx) -> Result<void> {
    return move_key_row(tx, "w", "w2", KeyRowId{"o", "read", 2}, "moved");
  }));
  EXPECT_FALSE(latest_key_epoch(*core, "w", "o", "read"));
  EXPECT_EQ(latest_key_epoch(*core, "w2", "o", "read"), 2);

  ASSERT_TRUE(delete_workspace_rows(*core->store, "w"));
  EXPECT_FALSE(latest_key_epoch(*core, "w", "", "team"));
  EXPECT_EQ(latest_key_epoch(*core, "w2", "o", "read"), 2);
}

TEST_F(DeviceKeys, OneIdentityFromConcurrentFirstUses) {
  std::vector<std::string> ids(8), keys(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        ids[i] = device_id(*core).value_or("error");
        keys[i] = device_public_key_b64(*core).value_or("error");
      } else {
        keys[i] = device_public_key_b64(*core).value_or("error");
        ids[i] = device_id(*core).value_or("error");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(keys[0].size(), 43u);
  EXPECT_EQ(seal::decode_base64_std(keys[0])->size(), 32u);
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(kv_get<std::string>(*core->store, "device_id"), ids[0]);
  EXPECT_TRUE(secret_read(*core->store, "device_key"));
}

// The public half follows the stored key: a key dropped (as at sign-out)
// and made anew gives the new key's half, never the one worked out before.
TEST_F(DeviceKeys, ThePublicHalfFollowsTheStoredKey) {
  const std::string pk = *device_public_key_b64(*core);
  ASSERT_TRUE(delete_secret(*core->store, "device_key"));
  const std::string fresh = *device_public_key_b64(*core);
  EXPECT_NE(fresh, pk);
  EXPECT_EQ(fresh, seal::b64_encode_nopad(load_or_create_device_key(*core)->public_key));
  EXPECT_EQ(*device_public_key_b64(*core), fresh);
}

TEST_F(DeviceKeys, FirstAccountTakesOverAndTheNextStartsFresh) {
  const std::string id = *device_id(*core);
  const std::string pk = *device_public_key_b64(*core);
  store_account_record(*core, AccountRec{"t", "Ann", "a@example.com", "", "u1"});
  EXPECT_EQ(*device_scope(*core), ":u1");
  EXPECT_EQ(*device_id(*core), id);
  EXPECT_EQ(*device_public_key_b64(*core), pk);
  EXPECT_EQ(kv_get<std::string>(*core->store, "device_identity_owner"), "u1");

  store_account_record(*core, AccountRec{"t", "Bo", "b@example.com", "", "u2"});
  EXPECT_NE(*device_id(*core), id);
  EXPECT_NE(*device_public_key_b64(*core), pk);
  EXPECT_TRUE(kv_get<std::string>(*core->store, "device_id"));  // the unscoped rows stay

  store_account_record(*core, AccountRec{"t", "Cy", "c@example.com", "", ""});
  EXPECT_EQ(*device_scope(*core), "");
}

// A store whose rows cannot be read at start: every identity operation
// fails, and afterwards the rows are exactly as they were.
TEST_F(DeviceKeys, UnreadableRowsAtStartAreNeverReplaced) {
  const std::string id = *device_id(*core);
  const std::string pk = *device_public_key_b64(*core);
  const std::string sealed = *secret_read(*core->store, "device_key");

  struct Case {
    const char* what;
    const char* damage;
    const char* repair;
  };
  const Case cases[] = {
      {"key-value table gone", "ALTER TABLE kv RENAME TO kv_away",
       "ALTER TABLE kv_away RENAME TO kv"},
      {"secrets table gone", "ALTER TABLE secrets RENAME TO secrets_away",
       "ALTER TABLE secrets_away RENAME TO secrets"},
      {"device id not text", "UPDATE kv SET v = x'00ff' WHERE k = 'device_id'",
       "UPDATE kv SET v = '\"' || (SELECT v FROM kv_saved) || '\"' WHERE k = 'device_id'"},
      {"device key sealed under something else",
       "UPDATE secrets SET enc = "
       "'AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' "
       "WHERE k = 'device_key'",
       "UPDATE secrets SET enc = (SELECT v FROM key_saved) WHERE k = 'device_key'"},
  };
  ASSERT_TRUE(
      core->store->exec_batch("CREATE TABLE kv_saved (v TEXT); CREATE TABLE key_saved (v TEXT)"));
  ASSERT_TRUE(core->store->exec("INSERT INTO kv_saved VALUES (?)", {std::string_view(id)}));
  ASSERT_TRUE(core->store->exec("INSERT INTO key_saved VALUES (?)", {std::string_view(sealed)}));
  for (const auto& c : cases) {
    boot();  // as at the next start
    ASSERT_TRUE(core->store->exec_batch(c.damage)) << c.what;
    bool id_ok = device_id(*core).has_value();
    bool key_ok = device_public_key_b64(*core).has_value();
    // A damaged key leaves the id readable, and the reverse.
    EXPECT_FALSE(id_ok && key_ok) << c.what;
    ASSERT_TRUE(core->store->exec_batch(c.repair)) << c.what;
    EXPECT_EQ(device_id(*core).value_or(""), id) << c.what;
    EXPECT_EQ(device_public_key_b64(*core).value_or(""), pk) << c.what;
    EXPECT_EQ(secret_read(*core->store, "device_key"), sealed) << c.what;
  }
}

TEST(ComputerName, FromTheEnvironmentOrTheHostnameProgram) {
  const char* saved = std::getenv("HOSTNAME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOSTNAME", "", 1);
  EXPECT_EQ(computer_name(), "computer");
  ::setenv("HOSTNAME", "desk-7", 1);
  EXPECT_EQ(device_label(), "desk-7 \u00b7 windows");
  ::unsetenv("HOSTNAME");
  const std::string name = computer_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\n'), std::string::npos);
  if (saved) ::setenv("HOSTNAME", keep.c_str(), 1);
}

}  // namespace
}  // namespace rz
