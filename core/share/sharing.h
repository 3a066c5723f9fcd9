// Sharing the connections of a team workspace.
//
// Every connection has one owner, who decides through its share document
// (`ShareDoc`: a level for the whole team, levels for chosen members) who
// else may use it. The document travels in the object's metadata twice: as
// plain copies, which the cloud could alter, and sealed with the
// connection's write key, which only the owner's and write-level members'
// devices hold. A computer relies on the plain copies only for a
// connection that was never shared or that was handed over from a member
// who left; otherwise the sealed copy decides, and a document that cannot
// be opened shares nothing.
//
// The owner's computer seals each object's keys to the verified devices of
// whoever may use it and records what it sealed (the snapshot, kv
// "sharedto:<workspace>"). When somebody loses access, the keys they hold
// are worthless only after a rotation: new keys at the next epoch, every
// part sealed anew, and a notice to the owner of the database passwords
// those people have seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"
#include "core/share/share.h"
#include "core/workspace/active.h"
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"

namespace rz {

class TeamCloud;
struct PolicyDoc;

// What the last share sync of a workspace checked (core/share/share_sync.cpp).
struct SharePass;

struct ShareState : SubsystemState {
  // Workspaces with a share operation under way (conn.share, sync_shares).
  std::shared_ptr<BusyKeys> busy = std::make_shared<BusyKeys>();
  // By workspace id: what its last share sync rested on, so that the next
  // one looks again only at what changed since. Touched by the share sync
  // alone, under the workspace's busy mark.
  std::mutex passes_mutex;
  std::map<std::string, std::shared_ptr<const SharePass>> passes;
  // How many objects the share syncs have looked at since the core opened:
  // what a test or a probe tells a pass over every object from one over
  // the changed ones by.
  std::atomic<std::uint64_t> objects_checked{0};
};
std::shared_ptr<ShareState> make_share_state();
// The share state the core record holds.
std::shared_ptr<ShareState> share_of(const Core& core);

// --- The share document --------------------------------------------------

struct ShareDoc {
  std::optional<Access> all;
  std::map<std::string, Access> members;  // read and write only
  bool operator==(const ShareDoc&) const = default;
};

// {"all":…,"members":{…}}, compact, members in id order, `all` null when absent.
std::string share_doc_text(const ShareDoc& doc);
Result<ShareDoc> read_share_doc(std::string_view text);
// The document a share request asks for: `all` and each of `members` as
// conn.share declares them.
Result<ShareDoc> parse_share_request(const ReadParams& request, const Workspace& ws);
std::string share_doc_context(std::string_view ws_id, std::string_view conn_id, std::int64_t epoch);
// Sealed under `write_key`, as Base64 without padding.
std::string seal_share_doc_with(const seal::SecretBytes& write_key, std::string_view ws_id,
                                std::string_view conn_id, std::int64_t epoch, const ShareDoc& doc);
// None when this computer lacks the connection's write key at the epoch.
std::optional<std::string> seal_share_doc(const Core& core, std::string_view ws_id,
                                          std::string_view conn_id, std::int64_t epoch,
                                          const ShareDoc& doc);
Result<seal::SecretBytes> require_write_key(std::optional<seal::SecretBytes> key);

using AccessMap = std::map<std::string, Access>;
using DeviceMap = std::map<std::string, std::string>;  // device id -> member id

std::vector<std::string> lowered_members(const AccessMap& old_map, const AccessMap& new_map);

// --- Recipients and snapshots --------------------------------------------

struct Snap {
  std::int64_t epoch = 0;
  AccessMap members;
  DeviceMap devices;
  std::map<std::string, std::string> emails;
  bool operator==(const Snap&) const = default;
};
using Snapshots = std::map<std::string, Snap>;

Snapshots read_snapshots(std::string_view text);
std::string snapshots_text(const Snapshots& snaps);
Snapshots load_share_snapshot(const Core& core, std::string_view ws_id);
void store_share_snapshot(const Core& core, std::string_view ws_id, const Snapshots& snaps);
// The snapshot's stored text as it is; none when there is none or it cannot
// be read. Its store, of a text snapshots_text made.
std::optional<std::string> load_share_snapshot_text(const Core& core, std::string_view ws_id);
void store_share_snapshot_text(const Core& core, std::string_view ws_id, std::string_view text);

// The sealed share document of the object as stored, if any.
std::optional<std::string> stored_sealed_shares(const Core& core, std::string_view ws_id,
                                                std::string_view object_id);
// The sealed readable part of the object as stored, if any.
std::optional<std::string> stored_sealed_read(const Core& core, std::string_view ws_id,
                                              std::string_view object_id);
// The connection's document, or none when it cannot be trusted here.
std::optional<ShareDoc> object_share_doc(const Core& core, const Workspace& ws,
                                         const WorkspaceObject& obj);

struct ShareOverride {
  std::string object_id;
  ShareDoc doc;
};
std::optional<AccessMap> object_member_access(const Core& core, const Workspace& ws,
                                              const PolicyDoc& policy, const WorkspaceObject& obj,
                                              const ShareOverride* override_doc = nullptr);
DeviceMap recipient_devices(const Core& core, const Workspace& ws, const AccessMap& access);
// The same, from the verified devices of every member as read once
// (verified_devices_by_member, core/team/grants.h).
using MemberDevices = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
DeviceMap recipient_devices(const Core& core, const Workspace& ws, const AccessMap& access,
                            const MemberDevices& verified);
std::set<std::string> lost_device_owners(const DeviceMap& old_map, const DeviceMap& new_map);

struct SealedKeys {
  std::vector<Json> grants;
  DeviceMap devices;
};
Result<SealedKeys> seal_object_keys(const Core& core, const Workspace& ws,
                                    const WorkspaceObject& obj, const AccessMap& access,
                                    std::int64_t epoch, const seal::SecretBytes& read_key,
                                    const seal::SecretBytes* write_key);
Snap share_recipients(const Workspace& ws, std::int64_t epoch, const AccessMap& access,
                      const DeviceMap& devices);

// --- Rotation and notices ------------------------------------------------

Json share_notice_item(const Workspace& ws, const WorkspaceObject& obj,
                       const std::vector<std::string>& members, bool write);
// Hands the items to `notices` when given (the caller's own collector),
// else sends them as the "rekey" event.
void emit_rekey_notice(const Core& core, const Ctx& ctx, std::vector<Json> items,
                       RekeyNotices* notices = nullptr);

// Moves the listed objects of the call's workspace to new keys at the next
// epoch (within a share operation: the caller holds the share busy mark).
Task<Result<void>> rotate_object_keys(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                      std::vector<std::string> ids,
                                      std::map<std::string, ShareDoc> overrides);

// --- Share sync and the handlers -----------------------------------------

Task<Result<Json>> conn_share_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                   ReadParams params);
Task<Result<Json>> conn_share_info_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                        std::string id);

}  // namespace rz
