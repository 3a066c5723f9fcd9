// The role policy a test's computer holds, for tests of other things that
// set a team up by hand: an Admin's computer that confirmed the roles its
// stored rows give, and a member's computer that holds the Admin's public
// half, as its approver hands it over when it pairs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/policy.h"
#include "core/team/signer.h"
#include "core/workspace/active.h"
#include "core/workspace/store.h"

namespace rz::testing {

// The computer trusts the policy of its stored rows, and reads its cached
// record again under it.
inline void trust_stored_policy(const CorePtr& core, const std::string& ws_id) {
  auto doc = document_policy(*core, ws_id);
  ASSERT_TRUE(doc) << "no stored team workspace " << ws_id;
  store_trusted_policy(*core, ws_id, Trusted{0, std::move(*doc)});
  forget_workspace(core->spaces, ws_id);
}

// `member` holds the public half of the newest master key `admin` holds,
// at its epoch, and reads its cached record again.
inline void hold_admin_half(const CorePtr& member, const CorePtr& admin, const std::string& ws_id) {
  auto half = own_signer_public(*admin, ws_id);
  ASSERT_TRUE(half) << "the Admin's computer holds no master key of " << ws_id;
  const seal::SecretBytes key(std::vector<std::uint8_t>(half->key.begin(), half->key.end()));
  ASSERT_TRUE(save_key(*member, ws_id, "", kSlotSigner, half->epoch, key).has_value());
  forget_workspace(member->spaces, ws_id);
}

// The server's copy of the signed policy lists `vouches` (as an Admin's
// computer publishes them), the rest of its text as it was.
inline void list_vouches(const CorePtr& core, const std::string& ws_id,
                         const std::vector<Vouch>& vouches) {
  const std::string key = "policysrv:" + ws_id;
  Signed copy = kv_get<Signed>(*core->store, key).value_or(Signed{1, "{}", ""});
  Json doc = parse_json(copy.doc).value_or(Json::object());
  doc["vouched"] = vouches_json(vouches, nullptr);
  copy.doc = to_text(doc);
  ASSERT_TRUE(kv_put(*core->store, key, copy).has_value());
  forget_workspace(core->spaces, ws_id);
}

}  // namespace rz::testing
