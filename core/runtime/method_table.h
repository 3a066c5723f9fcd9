// The vocabulary of the rpc command, written once: every method name the
// dispatcher accepts, in the dispatcher's order, with the folder that owns
// it, the parameters it reads, the shape of its answer, whether it is built
// yet, the record it changes, what a paired tablet may do with it, and its
// arm.
//
// Most arms are generated from the declared parameters: they read the
// fields in the listed order (params.h gives the kinds), stop at the first
// one that fails, call the method's handler with the values read and answer
// its JSON value, or {} for a handler that yields anything else. The few
// methods whose reading is not a plain list of fields have a hand-written
// arm; their fields are then the reading as documented. Arms run with
// `ctx.method` set to the method name. The dispatcher, the tests and the
// method reference (docs/methods.md) all iterate this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"

namespace rz {

using Arm = Task<Result<Json>> (*)(CorePtr core, Ctx ctx, Json params);

// The folder whose code serves a method: the one its handler is written
// in. The core's own methods (core/entry/methods.h) count as the
// runtime's; one that only hands the call on names the folder it hands it
// to: the host's services (desktop), the speech subsystem, or a subsystem
// not built yet.
enum class Owner : std::uint8_t {
  runtime,          // core/runtime
  records,          // core/records
  desktop,          // desktop (host services)
  workspace,        // core/workspace
  browse,           // core/browse
  agent,            // core/agent
  claude_accounts,  // core/claude_accounts
  mcp,              // core/mcp
  access,           // core/access
  account,          // core/account
  team,             // core/team
  share,            // core/share
  tablets,          // core/tablets
  speech,           // core/speech
};
std::string_view owner_folder(Owner owner);

// How a parameter is read; see params.h for the plain kinds.
enum class Kind : std::uint8_t {
  required_text,  // "missing <key>" when absent
  optional_text,  // empty counts as absent
  text,           // text if given, empty included; the default if named
  switch_,        // true or false, else the default (none if not named)
  count,          // non-negative integer, else the default (none if not named)
  value,          // the JSON value, null when absent
  texts,          // a list of texts; anything else is invalid data
  whole,          // the whole parameters, handed to the handler unread
  account,        // the Claude Code account the parameters name
  approval,       // the approval answer: decision, typedEnvName, signature
};
std::string_view kind_name(Kind kind);

// One parameter as the table declares it. A structural type, so that a
// generated arm can take its fields as template arguments.
struct Field {
  char key_text[24]{};
  Kind kind{};
  bool has_default = false;
  bool switch_default = false;
  std::uint64_t count_default = 0;
  char text_default[16]{};

  constexpr std::string_view key() const { return key_text; }
  constexpr std::string_view default_text() const { return text_default; }
  // Whether reading the field can end the call before the handler runs.
  constexpr bool can_fail() const {
    return kind == Kind::required_text || kind == Kind::texts || kind == Kind::approval ||
           kind == Kind::account;
  }
};

// A record kept in memory and in the store that methods change.
//
// A front end may send a second change before the first is answered (two
// quick toggles); calls run concurrently, so without an order the older
// change could be stored last. The shells therefore let the calls that
// change one record take effect in the order they arrived (desktop/boot.h);
// calls that change another record, or none, never wait for them.
enum class Record : std::uint8_t {
  prefs,
  locale,
  tabs,
  active_workspace,
};
std::string_view record_name(Record record);

// Whether the owning subsystem serves the method yet; an unbuilt method
// answers not_implemented once its parameters have been read.
enum class Built : bool { no, yes };

// Why a method stays on the computer when a paired tablet asks for it.
enum class LocalOnlyReason : std::uint8_t {
  device,
  pairing,
  tokens,
  keys,
  mcp_server,
  claude_cli,
  computer,
  unsigned_answer,
};

// What a paired tablet may do with a method (core/tablets/gate.h): call it,
// call it with a decision signed on the tablet (a share's), or nothing: the
// method stays on the computer, for the reason given. Every row says it;
// a row that does not is refused when the table is compiled.
struct TabletAccess {
  enum class Use : std::uint8_t { unset, allowed, signed_decision, local_only };
  Use use = Use::unset;
  LocalOnlyReason reason = LocalOnlyReason::computer;  // for local_only
};

struct MethodEntry {
  std::string_view name;
  Owner owner;
  Built built;
  std::span<const Field> params;  // in the order they are read
  std::string_view answer;        // the answer's shape, for the reference
  Arm arm;
  std::optional<Record> changes;  // the record a call changes, if any
  // For a method whose handler reads the whole parameters: the keys it
  // reads and what they mean, for the reference (empty: not written out).
  std::string_view reads = {};
  TabletAccess tablet = {};

  // This entry with the keys its handler reads.
  constexpr MethodEntry reading(std::string_view keys) const {
    MethodEntry e = *this;
    e.reads = keys;
    return e;
  }
  // This entry as a paired tablet may call it, plainly or with a decision
  // signed on the tablet.
  constexpr MethodEntry tablets() const { return with({TabletAccess::Use::allowed}); }
  constexpr MethodEntry tablets_signed() const {
    return with({TabletAccess::Use::signed_decision});
  }
  // This entry kept on the computer when a tablet asks, for `why`.
  constexpr MethodEntry local_only(LocalOnlyReason why) const {
    return with({TabletAccess::Use::local_only, why});
  }

 private:
  constexpr MethodEntry with(TabletAccess access) const {
    MethodEntry e = *this;
    e.tablet = access;
    return e;
  }
};

// All methods in the dispatcher's order; the rows, which name every
// handler, are core/entry/method_rows.cpp.
std::span<const MethodEntry> method_table();
// Exact, byte-for-byte lookup; nullptr for an unknown name.
const MethodEntry* find_method(std::string_view name);

}  // namespace rz
