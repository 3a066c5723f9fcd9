// The vocabulary of the rpc command, written once: every method name the
// dispatcher accepts, in the dispatcher's order, with the folder that owns
// it, the parameters it reads, the shape of its answer, whether it is built
// yet, the record it changes, what a paired tablet may do with it, and its
// arm.
//
// Most arms are generated from the declared parameters: they read the
// fields in the listed order (params.h gives the kinds), stop at the first
// one that fails, call the method's handler with the values read and answer
// its JSON value, or {} for a handler that yields anything else. A handler
// whose row declares the members it reads takes them as a view that reads
// each by its declaration (params.h ReadParams), never the raw object. The
// few methods whose reading is not a plain list of fields have a
// hand-written arm, which reads through the same view; their fields are
// then the reading as documented. Arms run with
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

class ReadParams;
// An arm takes the parameters as the dispatcher checked them, in the view
// that reads them by the row's declarations (params.h).
using Arm = Task<Result<Json>> (*)(CorePtr core, Ctx ctx, ReadParams params);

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
  required_text,  // "missing <key>" when absent, "<key>: expected a text" for another form
  optional_text,  // empty counts as absent
  text,           // text if given, empty included; the default if named
  switch_,        // true or false, else the default (none if not named)
  count,          // non-negative integer, else the default (none if not named)
  value,          // the JSON value, null when absent
  texts,          // a list of texts; anything else is invalid data
  whole,          // the whole parameters, handed to the handler unread
  account,        // the Claude Code account the parameters name
  approval,       // the approval answer: decision, typedEnvName, signature
  member,         // a member of the whole parameters: checked, read by the handler
};
std::string_view kind_name(Kind kind);

// The form a parameter's value must have; the table checks it before the
// handler runs (params.h, check_params).
enum class Type : std::uint8_t {
  any,      // any JSON value
  text,     // a JSON string
  switch_,  // true or false
  whole,    // a whole number (an integer, or a float that holds one)
  integer,  // a whole number written as one: no fraction, no exponent
  object,   // a JSON object
  list,     // a JSON array
  texts,    // a JSON array of strings
};
std::string_view type_name(Type type);

// What a value of the wrong form (wrong type, out of range, not one of the
// allowed values) does. Refused wherever taking it would widen access,
// reset or delete saved data, or answer ok while changing nothing; read as
// absent (the default) where that fails closed, as a default limit does.
enum class Odd : std::uint8_t { refuse, absent };

// The kind of record an id names, for the reference.
enum class IdOf : std::uint8_t {
  none,
  connection,
  environment,
  tunnel,
  object,  // a connection, tunnel or saved pipeline
  tab,
  workspace,
  member,
  role,
  token,
  grant,
  approval,
  account,  // a Claude Code account
  tablet,   // a tablet's pairing
  pairing,
  invite,
  model,
  team,
  recording,
};
std::string_view id_name(IdOf id);

// One parameter as the table declares it: how the arm reads it (kind), the
// form the table checks before the handler runs, and what the reference
// says of it. A path with dots names a member inside an object (`conn.port`);
// `[]` stands for each element of a list (`filters[].op`) and `*` for each
// member of an object (`role.access.*`). A structural type, so that a
// generated arm can take its fields as template arguments; the builders
// below each answer a changed copy.
struct Field {
  char key_text[32]{};
  Kind kind{};
  Type type = Type::any;
  bool required = false;  // absent (or null): "missing <key>"
  Odd odd = Odd::refuse;
  bool has_range = false;
  // A whole number from 0 outside the range is read as the bound nearest
  // it rather than refused or read as absent; one below 0 is still out of
  // range.
  bool clamped = false;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::uint32_t max_length = 0;  // characters of a text; 0: no limit
  char allowed_text[64]{};       // the allowed texts, separated by '|'
  // An object with declared members takes no other member unless it says
  // here that other members are taken and ignored (as a preferences patch
  // takes them).
  bool others_taken = false;
  bool null_refused = false;  // null is a wrong form, not an absent value
  // The handler takes the view that reads this value by its declared
  // members (params.h ReadParams) rather than the value as sent: for the
  // whole parameters, or a value whose members are declared.
  bool viewed = false;
  IdOf id_of = IdOf::none;
  bool has_default = false;
  bool switch_default = false;
  std::uint64_t count_default = 0;
  char text_default[16]{};
  char note_text[160]{};  // what the value means, for the reference

  constexpr std::string_view key() const { return key_text; }
  constexpr std::string_view default_text() const { return text_default; }
  constexpr std::string_view allowed() const { return allowed_text; }
  constexpr std::string_view note() const { return note_text; }
  // Whether reading the field can end the call before the handler runs.
  constexpr bool can_fail() const {
    return kind == Kind::required_text || kind == Kind::texts || kind == Kind::approval ||
           kind == Kind::account;
  }
  // Whether the table checks anything of the value beyond its reading.
  constexpr bool checks() const {
    return kind == Kind::member || has_range || max_length != 0 || !allowed().empty() ||
           null_refused || (odd == Odd::refuse && type != Type::any);
  }

  constexpr Field range(std::int64_t lo, std::int64_t hi) const {
    Field f = *this;
    f.has_range = true;
    f.min = lo;
    f.max = hi;
    return f;
  }
  // A whole number from 0 outside the range is taken as its nearest bound.
  constexpr Field clamps() const {
    Field f = *this;
    f.clamped = true;
    return f;
  }
  constexpr Field len(std::uint32_t n) const {
    Field f = *this;
    f.max_length = n;
    return f;
  }
  template <std::size_t N>
  constexpr Field one_of(const char (&values)[N]) const {
    static_assert(N <= sizeof(Field{}.allowed_text), "allowed values too long");
    Field f = *this;
    for (std::size_t i = 0; i + 1 < N; ++i) f.allowed_text[i] = values[i];
    return f;
  }
  template <std::size_t N>
  constexpr Field says(const char (&text)[N]) const {
    static_assert(N <= sizeof(Field{}.note_text), "note too long");
    Field f = *this;
    for (std::size_t i = 0; i + 1 < N; ++i) f.note_text[i] = text[i];
    return f;
  }
  constexpr Field id(IdOf what) const {
    Field f = *this;
    f.id_of = what;
    return f;
  }
  constexpr Field type_is(Type t) const {
    Field f = *this;
    f.type = t;
    return f;
  }
  // Required; a required text of another form is refused as not a text,
  // as a required text parameter is.
  constexpr Field need() const {
    Field f = *this;
    f.required = true;
    if (f.type == Type::text) f.odd = Odd::absent;
    return f;
  }
  // A value of the wrong form is refused rather than read as absent.
  constexpr Field strict() const {
    Field f = *this;
    f.odd = Odd::refuse;
    return f;
  }
  // A value of the wrong form is read as absent, as its reading says.
  constexpr Field lenient() const {
    Field f = *this;
    f.odd = Odd::absent;
    return f;
  }
  // Members no declaration names are taken and left to the handler,
  // which ignores them.
  constexpr Field others_ignored() const {
    Field f = *this;
    f.others_taken = true;
    return f;
  }
  // A null value is of the wrong form, as for a member whose reading
  // fails on null rather than taking the default.
  constexpr Field not_null() const {
    Field f = *this;
    f.null_refused = true;
    return f;
  }
  // The handler reads the value through its declared members.
  constexpr Field as_view() const {
    Field f = *this;
    f.viewed = true;
    return f;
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
  // A note on the parameters for the reference: how an arm reads them
  // where that is more than the fields say.
  std::string_view reads = {};
  TabletAccess tablet = {};
  // For a method whose handler reads the whole parameters: the members it
  // reads, which the table checks before the handler runs.
  std::span<const Field> members = {};
  // What a call changes, in words, where that is not one of the records
  // above (the connection, the workspace's tokens); empty: nothing.
  std::string_view alters = {};
  // Why a row that reads the whole parameters declares no members.
  std::string_view unread = {};
  // Why members of the parameters that no declaration names are taken and
  // ignored; empty: such a member is refused, naming it.
  std::string_view ignores = {};

  // This entry with a note on how its parameters are read.
  constexpr MethodEntry reading(std::string_view note) const {
    MethodEntry e = *this;
    e.reads = note;
    return e;
  }
  // This entry with the members its handler reads from the whole parameters.
  constexpr MethodEntry with_members(std::span<const Field> fields) const {
    MethodEntry e = *this;
    e.members = fields;
    return e;
  }
  // This entry with what it changes.
  constexpr MethodEntry changing(std::string_view what) const {
    MethodEntry e = *this;
    e.alters = what;
    return e;
  }
  // This entry, whose handler reads the whole parameters, without declared
  // members, for the reason given.
  constexpr MethodEntry undeclared(std::string_view why) const {
    MethodEntry e = *this;
    e.unread = why;
    return e;
  }
  // This entry, taking members of its parameters that it does not
  // declare and ignoring them, for the reason given.
  constexpr MethodEntry ignoring_others(std::string_view why) const {
    MethodEntry e = *this;
    e.ignores = why;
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
