// The recovery document as the cloud may hand it back to an Admin's
// computer, against a scripted cloud: emptied, without its blob, with
// another `w`, with a key set nothing opens, an older document played back
// and another Admin's newer code. The computer writes its own wrapping back
// where the document lost it, takes a newer one that the sealed set names,
// and a member's computer writes nothing.
#include <gtest/gtest.h>

#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/recovery.h"
#include "core/team/team.h"
#include "core/tests/team/team_fixture.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

Task<int> ran(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

class RecoveryDoc : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    cloud->on("/v1/", [](const CloudRequest&) -> Result<Json> { return Json::object(); });
    cloud->on("/v1/workspaces/w1/recovery", [this](const CloudRequest& r) -> Result<Json> {
      if (r.method == "PUT") recovery = Json{{"blob", (*r.body)["blob"]}};
      return recovery;
    });
  }

  void admin_with_master() {
    store_admin_team();
    ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
    ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
  }

  std::string rotate() {
    auto r = block(team_recovery_rotate_with(core, Ctx{}.in_workspace(kWs), cloud));
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["recoveryCode"].get<std::string>() : "";
  }

  // Whether the cloud's document opens with the code to this master key and
  // its key set.
  bool opens_with(const std::string& code) {
    auto doc = recovery_doc_of(recovery);
    if (!doc) return false;
    auto rk = seal::recovery_key_from_code(code, seal::as_bytes(kWs));
    if (!rk) return false;
    auto master = key32_from_opened(open_recovery_blob(b64_member(*doc, "w"), rk->fixed<32>()));
    return master && std::ranges::equal(master->span(), master_key.span()) &&
           old_key_set(*doc, master->fixed<32>());
  }

  static int puts_in(const std::vector<CloudRequest>& requests) {
    int n = 0;
    for (const auto& r : requests)
      if (r.method == "PUT" && r.path.ends_with("/recovery")) ++n;
    return n;
  }
  int puts() { return puts_in(cloud->taken()); }

  Json pending() { return *team_recovery_pending(core, Ctx{}.in_workspace(kWs)); }

  seal::SecretBytes team_key = seal::SecretBytes::random(32);
  seal::SecretBytes master_key = seal::SecretBytes::random(32);
  Json recovery = Json::object();
};

TEST_F(RecoveryDoc, AnAdminsComputerPutsBackItsWrappingAndTakesANewerOneTheSetNames) {
  admin_with_master();
  const std::string older = rotate();
  const Json older_doc = recovery;
  const std::string code = rotate();
  ASSERT_TRUE(opens_with(code));
  const Json own_doc = recovery;

  const auto other_rk =
      *seal::recovery_key_from_code(seal::new_recovery_code(), seal::as_bytes(kWs));
  const auto stranger = seal::SecretBytes::random(32);
  // The document with `w` replaced by one of a code somebody else knows.
  auto with_w = [&](const seal::SecretBytes& wrapped) {
    Json doc = *recovery_doc_of(own_doc);
    doc["w"] = seal::b64_encode_nopad(
        seal::seal_sym(other_rk.fixed<32>(), wrapped.span(), seal::as_bytes(kRecoveryContext)));
    return Json{{"blob", to_text(doc)}};
  };
  const std::string newer_code = seal::new_recovery_code();
  const auto newer_rk = *seal::recovery_key_from_code(newer_code, seal::as_bytes(kWs));
  // Another Admin's computer, holding the same master key, issues a code:
  // its set names its wrapping at the next place.
  const Json newer_doc =
      Json{{"blob", new_recovery_doc(*core, kWs, newer_rk.fixed<32>(), master_key.fixed<32>(), 1,
                                     export_key_set(*core, kWs),
                                     old_key_set(*recovery_doc_of(own_doc), master_key.fixed<32>()))
                        .text}};

  struct Case {
    const char* what;
    Json cloud_copy;
    bool restored;
    const std::string* opens;
  };
  const Case cases[] = {
      {"unchanged", own_doc, false, &code},
      {"emptied", Json{{"blob", "{}"}}, true, &code},
      {"without a blob", Json::object(), true, &code},
      {"another code's w over the kept master key", with_w(master_key), true, &code},
      {"another code's w over a key of her own", with_w(stranger), true, &code},
      {"a key set nothing here opens",
       Json{{"blob", to_text(Json{{"v", 1}, {"w", nullptr}, {"keys", "AAAA"}})}}, true, &code},
      {"the older document played back", older_doc, true, &code},
      {"another Admin's newer code", newer_doc, false, &newer_code},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recovery = c.cloud_copy;
    cloud->taken();
    host->take_events();
    block(ran(check_recovery_doc(core, cloud, kWs)));
    EXPECT_EQ(puts(), c.restored ? 1 : 0);
    EXPECT_TRUE(opens_with(*c.opens));
    EXPECT_EQ(pending()["restoredAt"].is_string(), c.restored);
    EXPECT_EQ(events_named("toast").size(), c.restored ? 1u : 0u);
    clear_recovery_restored(*core, kWs);
  }
  EXPECT_FALSE(opens_with(older));

  // The newer code is kept now: the refresh after a key change writes it,
  // and the code of this computer's own making no longer goes back.
  recovery = Json{{"blob", "{}"}};
  ASSERT_TRUE(save_key(*core, kWs, "c1", "read", 1, seal::SecretBytes::random(32)));
  block(ran(upload_keyring(core, cloud, kWs)));
  EXPECT_TRUE(opens_with(newer_code));
  EXPECT_TRUE(
      old_key_set(*recovery_doc_of(recovery), master_key.fixed<32>())->at("envs").contains("c1"));
}

TEST_F(RecoveryDoc, AComputerWithoutAKeptWrappingOrTheAdminRoleWritesNothingItCannotVouchFor) {
  struct Case {
    const char* what;
    bool admin, kept;
  };
  for (const Case& c : {Case{"a member's computer holding the master key", false, true},
                        Case{"an Admin's computer that kept no wrapping", true, false}}) {
    SCOPED_TRACE(c.what);
    if (c.admin) {
      store_admin_team();
    } else {
      store_team(member_me());
    }
    ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
    forget_recovery_wrap(*core, kWs);
    if (c.kept) {
      ASSERT_TRUE(keep_recovery_wrap(*core, kWs, RecoveryWrap{"d2Fz", 1, 1, {}}));
    }
    recovery = Json{{"blob", "{}"}};
    cloud->taken();
    // The sync's check has nothing to put back: it asks nothing.
    block(ran(check_recovery_doc(core, cloud, kWs)));
    EXPECT_TRUE(cloud->taken().empty());
    block(ran(upload_keyring(core, cloud, kWs)));
    const auto sent = cloud->taken();
    if (!c.admin) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // As before any wrapping was kept: the cloud's `w`, here none, as it is.
    ASSERT_EQ(puts_in(sent), 1);
    EXPECT_EQ(recovery_doc_of(recovery)->at("w"), nullptr);
  }
}

}  // namespace
}  // namespace rz
