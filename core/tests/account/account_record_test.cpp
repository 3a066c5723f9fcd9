// The maker-account record: sealed under the vault key in the secrets
// table, and read as no record whenever it cannot be opened or read.
#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

class AccountRecord : public testing::CoreFixture {
 protected:
  // Stores `text` sealed as the record would be, under `context`.
  void put(std::string_view text, std::string_view context = "rz.acct") {
    auto sealed = seal_sym_b64(
        core->vault, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        context);
    ASSERT_TRUE(secret_write(*core->store, "account", sealed));
  }
};

TEST_F(AccountRecord, StoredSealedAndReadStrictly) {
  EXPECT_FALSE(load_account_record(*core));
  store_account_record(*core, AccountRec{"t0k", "Ann", "ann@example.com", "", "u1"});
  auto stored = secret_read(*core->store, "account");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("Ann"), std::string::npos);  // sealed, not in the clear
  auto rec = load_account_record(*core);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->user_id, "u1");
  EXPECT_EQ(signed_in_token(*core), "t0k");
  EXPECT_EQ(account_state(*core)["avatar"], nullptr);

  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"token":"t","name":"n","email":"e","picture":null,"user_id":null})", true},
      {R"({"token":"t","name":"n","email":"e","extra":1})", true},
      {R"(["t","n","e",null,"u9"])", true},
      {R"({"token":"t","name":"n","email":"e","token":"u"})", false},  // a key twice
      {R"({"token":"t","name":"n"})", false},
      {R"({"token":"t","name":"n","email":"e","user_id":7})", false},
      {R"(not json)", false},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(load_account_record(*core).has_value(), c.readable) << c.text;
  }
  // Sealed for another entry, it does not open here.
  put(R"({"token":"t","name":"n","email":"e"})", "rz.othr");
  EXPECT_FALSE(load_account_record(*core));

  store_account_record(*core, AccountRec{"dev", "Dev", "d@example.com", "", ""});
  EXPECT_TRUE(load_account_record(*core));
  EXPECT_EQ(signed_in_token(*core), std::nullopt);
  EXPECT_EQ(account_state(*core)["bwTeams"], false);
  store_account_record(*core, std::nullopt);
  EXPECT_FALSE(secret_read(*core->store, "account"));
}

// The record is opened once and kept; whatever is written through the
// store afterwards (by the record's own writer or straight into the table,
// committed or rolled back) is what the next read answers.
TEST_F(AccountRecord, KeptRecordFollowsEveryWrite) {
  store_account_record(*core, AccountRec{"t0k", "Ann", "ann@example.com", "", "u1"});
  ASSERT_TRUE(load_account_record(*core));
  EXPECT_EQ(load_account_record(*core)->name, "Ann");

  put(R"({"token":"t","name":"Bob","email":"b@example.com"})");
  ASSERT_TRUE(load_account_record(*core));
  EXPECT_EQ(load_account_record(*core)->name, "Bob");

  // A write to another row changes nothing the record says.
  ASSERT_TRUE(secret_write(*core->store, "other", "eA"));
  EXPECT_EQ(load_account_record(*core)->name, "Bob");

  ASSERT_TRUE(delete_secret(*core->store, "account"));
  EXPECT_FALSE(load_account_record(*core));
  EXPECT_EQ(account_state(*core)["signedIn"], false);

  auto undone = core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    if (auto r = tx.exec("INSERT INTO secrets (k, enc) VALUES ('account', 'eA')"); !r)
      return fail(r.error());
    return fail(RpcError::msg(ErrorCode::internal, "stop"));
  });
  EXPECT_FALSE(undone);
  EXPECT_FALSE(load_account_record(*core));

  store_account_record(*core, AccountRec{"t1k", "Cy", "cy@example.com", "", "u3"});
  EXPECT_EQ(load_account_record(*core)->name, "Cy");
  EXPECT_EQ(account_state(*core)["name"], "Cy");
}

}  // namespace
}  // namespace rz
