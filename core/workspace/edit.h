// What the editing handlers of the workspace share: the checks before a
// save, the tree entry they answer with, the fingerprints the tree refresh
// compares, and a copy of the call's workspace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// Published once a save of a connection, or a move of objects to another
// environment, is stored and the call's tree refreshed (the call's context
// is the edited workspace). The edit is done whatever a subscriber does.
struct ConnectionsEdited {};

// A copy of the call's workspace, taken under its read lock.
Workspace workspace_copy(const CorePtr& core, const Ctx& ctx);

// Object id to a text that changes whenever the object would have to be
// connected anew (its parts, its environment's TLS rule and this person's
// access, its tunnel's parts).
std::map<std::string, std::string> tree_objects(const Workspace& ws);

// A copy of the entry with this id in the list `list` ("connections",
// "tunnels") of any environment of the call's tree; null when none.
Json find_tree_entry(const CorePtr& core, const Ctx& ctx, std::string_view list,
                     std::string_view id);

// The checks before saving a connection or tunnel under `object_id` in
// `env_id` (with `tunnel_id`, the tunnel a connection goes through).
Result<void> check_save_target(const CorePtr& core, const Ctx& ctx, std::string_view object_id,
                               std::string_view env_id,
                               const std::optional<std::string>& tunnel_id);

// Refuses a connection name that another connection of the environment
// already has: a tool's connection argument (environment/name) must find
// one connection. Names compare exactly, as that argument does; `except`
// is the connection being saved, and connections whose read part this
// computer can't open are not seen.
Result<void> check_connection_name(const Workspace& ws, std::string_view env_id,
                                   std::string_view name, std::string_view except);

// Whether a stored part that is present still reads as its record. A save
// over one that doesn't may only go on when the form gives every required
// field and every secret again, so that nothing stored is lost unnoticed.
Result<void> check_unreadable_save(bool stored_unreadable, const Json& form, const Json& secrets,
                                   std::initializer_list<std::string_view> required,
                                   std::initializer_list<std::string_view> secret_keys,
                                   std::string_view fault);

}  // namespace rz
