// RpcError forms and the shared failure mappings.
#include "base/error.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <iterator>
#include <system_error>

namespace rz {

namespace {

using enum ErrorCode;

// The row's position is the lookup key: code_text indexes this array by the enum's numeric value,
// so a new code needs its enumerator and its row at the same place in both lists. The texts are
// string literals, which live as long as the program, so views of them can be handed out freely.
constexpr ErrorCodeInfo kCodes[] = {
    {bad_request, "bad_request",
     "the call cannot be served as asked: a parameter is missing, out of range or malformed, "
     "or a value does not fit its record"},
    {internal, "internal",
     "an unexpected failure on this computer: the local store, a file, a process or a component"},
    {not_found, "not_found", "the named thing does not exist, or the method name is unknown"},
    {forbidden, "forbidden", "the caller may not do this"},
    {cancelled, "cancelled",
     "the operation was stopped before it finished (in dictation: new speech came in; "
     "data.status 409)"},
    {timeout, "timeout", "the operation took too long"},
    {unavailable, "unavailable",
     "the service is not available right now (for dictation: the speech engine failed; "
     "data.status 503)"},
    {unauthorized, "unauthorized", "the agent session the call belongs to has expired"},
    {not_implemented, "not_implemented", "the method's subsystem is not built yet"},
    {boot, "boot", "the core failed to start, or the application is shutting down"},
    {update, "update", "the self-updater reported a failure"},
    {too_large, "too_large", "a file result is too large to be sent inline"},
    {port_in_use, "port_in_use", "the chosen MCP port is already taken on this computer"},
    {connect, "connect", "connecting to a database or SSH server failed"},
    {auth, "auth", "signing in to a database or SSH server failed"},
    {query, "query", "the database refused or failed the statement"},
    {parse, "parse", "a statement or a server's answer could not be read"},
    {unsupported, "unsupported", "the database does not support what was asked"},
    {tls_required, "tls_required",
     "the environment requires TLS but the server offers no encrypted connection"},
    {cert_unknown, "cert_unknown",
     "the server's certificate is not trusted yet; data carries its details"},
    {cert_changed, "cert_changed", "the server's certificate differs from the pinned one"},
    {hostkey_unknown, "hostkey_unknown",
     "first connection to an SSH server; data carries the host key fingerprint"},
    {hostkey_changed, "hostkey_changed", "the SSH host key differs from the pinned one"},
    {read_only, "read_only", "a write was refused: the tool or the caller's access is read-only"},
    {team_only, "team_only",
     "the agent was asked for a connection of the person's own that the team workspace does "
     "not share"},
    {oauth_only, "oauth_only",
     "team workspaces take no personal access tokens; MCP clients sign in through the maker"},
    {needs_confirm, "needs_confirm",
     "a write needs the person's confirmation; data carries the token to repeat the call with"},
    {approval_expired, "approval_expired",
     "nobody answered a write approval in time; nothing was written"},
    {signature_required, "signature_required",
     "a tablet's answer arrived without the tablet's device signature"},
    {bad_signature, "bad_signature",
     "a tablet's signed decision was not accepted and its answer did nothing; data.reason says "
     "why, for example bad_signature, expired, replayed, or replay_list_full: that tablet already "
     "holds 1,000 decisions that have not expired, and may decide again once some expire"},
    {claude_domain, "claude_domain",
     "the e-mail domain of a Claude Code sign-in is not one the team workspace expects"},
    {sign_out_failed, "sign_out_failed", "Claude Code still reports the folder as signed in"},
    {invalid_args, "invalid_args", "an agent tool's input was not valid JSON"},
    {signed_out, "signed_out", "no maker account is signed in, or the maker refused its sign-in"},
    {network, "network", "the maker's cloud or site could not be reached or answered an error"},
    {conflict, "conflict", "the cloud's record changed in the meantime"},
    {expired, "expired", "the invitation has expired"},
    {rate_limited, "rate_limited", "too many attempts at the maker's cloud or site"},
    {not_a_member, "not_a_member", "the account is not in this team on the maker's site"},
    {in_use, "in_use", "connections still go through this tunnel"},
    {env_in_use, "env_in_use", "other members still keep their own objects in this environment"},
    {team_taken, "team_taken", "the site team already has a workspace"},
    {not_linked, "not_linked", "the workspace is not in a team on the maker's site"},
    {already_linked, "already_linked", "the workspace already belongs to another site team"},
    {wrong_account, "wrong_account", "the invitation is for another e-mail address"},
    {already_member, "already_member", "the person is already in this team"},
    {too_many_teams, "too_many_teams", "the account is in as many teams as it may be"},
    {bad_slug, "bad_slug", "the maker's site refused the new team's address as malformed"},
    {slug_taken, "slug_taken", "the new team's address is taken on the maker's site"},
    {policy_unverified, "policy_unverified",
     "this computer has not yet confirmed the team's roles and rights"},
    {remote, "remote", "remote access could not start"},
    {pairing_mismatch, "pairing_mismatch", "the typed pairing code differs from this computer's"},
    {pairing_void, "pairing_void", "the pairing was voided after repeated wrong codes"},
    {remote_off, "remote_off", "remote access is off on this computer"},
    {local_only, "local_only", "a tablet asked for something that is only done on the computer"},
    {not_installed, "not_installed",
     "dictation needs the speech model set, which is not on this computer yet; data.status 409"},
    {no_recording, "no_recording",
     "the dictation recording is not open (ended, expired, or another window's); data.status "
     "404"},
    {busy, "busy", "the recording's previous piece is still being recognised; data.status 429"},
    {too_many_streams, "too_many_streams",
     "as many recordings are open as the speech engine serves; data.status 503"},
    {too_many, "too_many",
     "a recording's pauses come faster than they can be tidied; data.status 429"},
    {too_long, "too_long", "the recording is longer than dictation takes; data.status 413"},
    {empty, "empty", "the recording holds no audio, or tidying gave no text; data.status 422"},
    {bad_audio, "bad_audio", "the audio sent is not base64 of 16-bit samples; data.status 400"},
    {io, "io", "the dictation vocabulary file could not be written; data.status 500"},
    {offline, "offline", "the maker's site did not answer a vocabulary call; data.status 502"},
    {version_conflict, "version_conflict",
     "someone else changed the team's dictation words meanwhile; data.status 409, data.team "
     "the site's current words when it sent them"},
    {bad_word, "bad_word",
     "a dictation word holds a comma or a control character; data.status 400"},
    {word_too_long, "word_too_long",
     "a dictation word is longer than 60 characters; data.status 400"},
    {too_many_words, "too_many_words",
     "more than 200 dictation words of one's own; data.status 400"},
    {site, "site",
     "the maker's site refused a vocabulary call with no code this computer knows; data.status "
     "the site's status"},
    {speech, "speech", "a speech call failed without a code of its own; data.status as answered"},
};

// Runs at compile time and proves what the lookups below rely on. If the rows of internal (1) and
// not_found (2) were swapped, i = 1 would meet a row whose code is 2 and the build would stop.
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < std::size(kCodes); ++i) {
    // The enumerators have no explicit values, so they count up from 0 and can be compared with
    // the row index.
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
    // Comparing with earlier rows only is enough, as each pair is then met once. A repeated text
    // would leave error_code_named able to find only the first of its two codes.
    for (std::size_t j = 0; j < i; ++j) {
      if (kCodes[j].text == kCodes[i].text) return false;
    }
  }
  // The loop sees only rows that exist, so a table cut short at its end would pass it; the count
  // catches that. It is measured against speech, which therefore has to stay the last enumerator:
  // put new codes before it.
  return std::size(kCodes) == static_cast<std::size_t>(speech) + 1;
}
static_assert(rows_follow_the_enum(), "one row per code, in the enum's order, each text once");

}  // namespace

std::span<const ErrorCodeInfo> error_codes() { return kCodes; }

// A direct index without a range check: not_found has the value 2 and reads the third row. The
// argument must be a real enumerator, not a number cast to the type. The returned view stays valid
// for the whole run.
std::string_view code_text(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].text; }

// Scans the table for an exact, case-sensitive match, so "not_found" gives its code while
// "Not_Found" gives none. Texts are unique, so the first hit is the only one.
std::optional<ErrorCode> error_code_named(std::string_view text) {
  for (const ErrorCodeInfo& c : kCodes) {
    if (c.text == text) return c.code;
  }
  return std::nullopt;
}

// The JSON library finds this overload by the argument's namespace whenever a code is assigned to
// a Json. Without it the library would store an enum as its number, and the objects built below
// would carry 2 instead of "not_found".
void to_json(Json& j, ErrorCode code) { j = std::string(code_text(code)); }

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  // Asks whether data was set, not what it holds: data set to JSON null is still written as
  // "data": null, while unset data leaves the key out.
  if (data) out["data"] = *data;
  return out;
}

// Builds its own inner object instead of calling RpcError::to_json, which would bring the data
// along. Details such as the token of a needs_confirm error therefore do not appear in this form.
Json rpc_error_to_json(const RpcError& error) {
  Json inner = Json::object();
  inner["code"] = error.code;
  inner["message"] = error.message;
  Json out = Json::object();
  out["error"] = std::move(inner);
  return out;
}

// Gives one line such as RpcError { code: "not_found", message: "no such tab", data: None }. Going
// through Json quotes and escapes the message, so a line break inside it shows as \n and does not
// split the output.
std::string RpcError::debug() const {
  std::string out = "RpcError { code: ";
  // The replace handler matters most for messages and data that hold text from elsewhere: by
  // default dump throws on invalid UTF-8, whereas here bad bytes become the replacement character.
  // The -1 keeps the output on one line.
  out += Json(code).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ", message: ";
  out += Json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ", data: ";
  if (data) {
    out += "Some(" + data->dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

// Prints the debug form, which includes data, unlike log_failure.
std::ostream& operator<<(std::ostream& os, const RpcError& e) { return os << e.debug(); }

void log_failure(std::string_view what, const RpcError& error) {
  // The message is passed as an argument, never as the format string, so braces in it are printed
  // as they are. With what "history write" and message "disk full" the line reads "history write
  // failed: disk full".
  spdlog::warn("{} failed: {}", what, error.message);
}

// Shares the code internal with io_error_to_rpc, so only the prefix tells a store failure apart:
// "disk full" becomes "local store: disk full".
RpcError store_error(std::string_view cause) {
  return RpcError::make(ErrorCode::internal, "local store: " + std::string(cause));
}
// Answers bad_request, not internal, so the failure counts as one of the data given rather than of
// this computer.
RpcError invalid_data_error(std::string_view cause) {
  return RpcError::make(ErrorCode::bad_request, "invalid data: " + std::string(cause));
}
// The key goes in unquoted: "tab_id" gives "missing tab_id".
RpcError missing_param(std::string_view key) {
  return RpcError::make(ErrorCode::bad_request, "missing " + std::string(key));
}
// Adds no prefix, so the cause is all the reader sees; errno_text supplies a fitting one for a
// failed system call.
RpcError io_error_to_rpc(std::string_view cause) {
  return RpcError::make(ErrorCode::internal, std::string(cause));
}
// The method name opens the message, as in "agent.send is not available yet", and the code has the
// same name as this function.
RpcError not_implemented(std::string_view method) {
  return RpcError::make(ErrorCode::not_implemented, std::string(method) + " is not available yet");
}
// Takes the value as a parameter, so the caller should save errno right after the failing call,
// before another call can change it. The generic category reads it as a POSIX errno number; other
// systems' native error codes do not belong here.
std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace rz
