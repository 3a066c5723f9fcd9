// The devices this computer held as verified under the Admin signature it
// checks with now, kept so that the next signature is taken only from a
// device trusted before the change that brings it.
//
// A removed Admin still holds the master key she was removed with, and so
// the signer every computer checks with until the next half arrives: any
// vouch she makes then, for a device of her own listed under another
// member, checks. What such a vouch cannot do is reach back: the record
// (kv "earlier:<ws>") lists the devices that verified here at the end of
// earlier syncs, each under its member, with the signer's epoch it was
// made under and the Admins among those members. It takes no device whose
// only vouch is at a team epoch above the one held here (an Admin's word
// for a re-key that has not happened), and it stops taking devices once an
// Admin it lists is gone from the team, until the next half is held; then
// it starts again from what verifies under that half.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

struct EarlierDevice {
  std::string member_id;
  std::string public_key;
};

struct EarlierDevices {
  // The epoch of the half the devices verified under.
  std::int64_t epoch = 0;
  // An Admin of the record left: no device joins until the next half.
  bool frozen = false;
  std::set<std::string> admins;
  std::map<std::string, EarlierDevice> devices;  // by device id

  // The device, when its member is one of the record's Admins, still an
  // active member of `ws` and not removed here, and its key is the one
  // the record holds.
  const EarlierDevice* admin_device(const Workspace& ws, std::string_view device_id,
                                    std::string_view public_key) const;
};

// The record; none before the first sync that wrote one.
std::optional<EarlierDevices> earlier_devices(const Core& core, std::string_view ws_id);
// Brings the record up to what verifies here now; at the end of each
// sync's key pull, never fails.
void note_earlier_devices(const Core& core, const Workspace& ws);

}  // namespace rz
