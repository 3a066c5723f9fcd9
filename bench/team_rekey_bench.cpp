// A team re-key for 50 members with 200 devices: a new team key sealed to
// every verified device, each device attested under it, the recovery kit's
// key set refreshed and the key stored, through `rekey_team` end to end.
// The cloud is an in-process stand-in that answers at once (the members
// list, the re-key, the recovery document and the policy), so the figure
// is the re-key's own work, not a network's.
//
// The anchor, in the same run: as many raw libsodium sealed boxes
// (crypto_box_seal) of a 32-byte key to the same 200 public keys. Each
// figure is the median of 21 runs; the ratio is the median of each run's
// re-key over its anchor, which run side by side.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "bench/timing.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/workspace/active.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "tests/support/doubles.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWs = "w-bench";
constexpr int kMembers = 50;
constexpr int kDevicesPerMember = 4;
constexpr int kRuns = 21;

using bench::median;
using bench::ms_since;

// Answers every request at once; the members list is the team's.
class InstantCloud : public TeamCloud {
 public:
  explicit InstantCloud(Json members) : members_(std::move(members)) {}
  Task<Result<Json>> call(std::string method, std::string path, std::optional<Json>) override {
    if (method == "GET" && path.ends_with("/members")) co_return members_;
    ++calls;
    co_return Json::object();
  }
  int calls = 0;

 private:
  Json members_;
};

}  // namespace
}  // namespace rz

int main() {
  using namespace rz;
  if (sodium_init() < 0) return 1;
  testing::TempDir home("rz-bench-rekey-home");
  ::setenv("HOME", home.path().c_str(), 1);
  Runtime runtime{4, 2};
  auto block = [&runtime]<typename T>(Task<T> task) {
    return testing::block_on(runtime.executor(), std::move(task));
  };
  testing::TempDir dir("rz-bench-rekey");
  auto opened = open_core(dir.path(),
                          testing::file_vault_boot(runtime, std::make_shared<testing::NullHost>()));
  if (!opened) {
    std::fprintf(stderr, "boot: %s\n", opened.error().message.c_str());
    return 1;
  }
  CorePtr core = *opened;
  // A team workspace is loaded only for the account that is its member
  // here; without one it stands in empty and grants nothing.
  store_account_record(*core, AccountRec{"dev", "A", "a@example.com", "", "u-a"});

  // 50 members of 4 devices each; this computer is the first member's first
  // device, every other device verified by an earlier pairing (the verified set).
  std::vector<std::array<unsigned char, crypto_box_PUBLICKEYBYTES>> publics;
  Workspace ws = Workspace::default_personal();
  ws.id = kWs;
  ws.team = true;
  ws.me = Me{"m-0", "admin", "a@example.com", "u-a", true};
  RoleRec admin, dev;
  admin.id = admin.name = "admin";
  admin.builtin = true;
  dev.id = dev.name = "dev";
  ws.roles = {admin, dev};
  Json members = Json::array();
  std::set<std::string> verified;
  for (int m = 0; m < kMembers; ++m) {
    MemberRec rec;
    rec.id = "m-" + std::to_string(m);
    rec.email = rec.id + "@example.com";
    rec.role_id = m < 3 ? "admin" : "dev";
    rec.status = "active";
    for (int d = 0; d < kDevicesPerMember; ++d) {
      std::string id, key;
      if (m == 0 && d == 0) {
        id = *device_id(*core);
        key = *device_public_key_b64(*core);
        auto raw = seal::decode_base64_std(key);
        publics.emplace_back();
        std::copy(raw->begin(), raw->end(), publics.back().begin());
      } else {
        std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pk{};
        std::array<unsigned char, crypto_box_SECRETKEYBYTES> sk{};
        crypto_box_keypair(pk.data(), sk.data());
        publics.push_back(pk);
        id = "d-" + std::to_string(m) + "-" + std::to_string(d);
        key = seal::b64_encode_nopad(pk);
      }
      DeviceRec device;
      device.id = id;
      device.public_key = key;
      rec.devices.push_back(std::move(device));
      verified.insert(key);
    }
    members.push_back(member_json(rec));
    ws.members.push_back(std::move(rec));
  }
  if (!save_workspace(*core, ws) || !kv_put(*core->store, std::string("verified:") + kWs, verified))
    return 1;
  forget_workspace(core->spaces, kWs);
  (void)save_key(*core, kWs, "", "team", 1, seal::SecretBytes::random(32));
  (void)save_key(*core, kWs, "", "master", 1, seal::SecretBytes::random(32));
  store_trusted_policy(*core, kWs, Trusted{1, policy_doc_of(*load_workspace(*core, kWs))});
  auto cloud = std::make_shared<InstantCloud>(members);

  const std::size_t devices = publics.size();
  std::vector<double> rekey_ms, anchor_ms, ratios;
  std::array<unsigned char, 32> message{};
  randombytes_buf(message.data(), message.size());
  std::vector<unsigned char> box(crypto_box_SEALBYTES + message.size());
  for (int r = 0; r <= kRuns; ++r) {
    const auto before = latest_key_epoch(*core, kWs, "", "team").value_or(0);
    auto t0 = Clock::now();
    auto outcome = block(rekey_team(core, Ctx{}, cloud, kWs, false, false));
    const double rk = ms_since(t0);
    if (!outcome || !outcome->rekeyed ||
        latest_key_epoch(*core, kWs, "", "team").value_or(0) != before + 1) {
      std::fprintf(stderr, "re-key: %s\n",
                   outcome ? "not re-keyed" : outcome.error().message.c_str());
      return 1;
    }
    t0 = Clock::now();
    for (const auto& pk : publics)
      crypto_box_seal(box.data(), message.data(), message.size(), pk.data());
    const double an = ms_since(t0);
    if (r == 0) continue;  // warm-up
    rekey_ms.push_back(rk);
    anchor_ms.push_back(an);
    ratios.push_back(rk / an);
  }
  const double rk = median(rekey_ms), an = median(anchor_ms);
  std::printf("team re-key: %d members, %zu devices\n", kMembers, devices);
  std::printf("re-key ms:              %.2f\n", rk);
  std::printf("anchor ms:              %.2f (%zu crypto_box_seal)\n", an, devices);
  std::printf(
      "ratio re-key / anchor:  %.2f (median of the runs' own ratios; %.2f of the medians)\n",
      median(ratios), rk / an);
  core.reset();
  runtime.shutdown();
  return 0;
}
