// Failures of the updater component and the texts the person sees for them.
//
// The component reports every failure as an RpcError with the code "update";
// its message is the component's own English description and its data names
// the kind (`{"kind": ...}`, plus `signed` and `announced` for a signature
// made for another version). `update_error_text` turns such a record into
// the bilingual text that the update status shows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rz::update {

enum class FailureKind {
  no_platform,       // manifest status not a success (other than 204), or no key for this platform
  request,           // connection, TLS, broken reply; or a download status that is not a success
  timed_out,         // a request that sent nothing for the stall limit, or ran past its limit
  signature,         // bad signature, not base64, not readable text, another key
  wrong_kind,        // the download is not a program this installation can run
  signed_version,    // the signature names another version than the manifest
  unsigned_version,  // the signature names no version
  install_failed,    // the program file could not be replaced
  other,             // anything else: the description is shown as it is
};

std::string_view failure_kind_name(FailureKind kind);

RpcError update_failure(FailureKind kind, std::string description);
// A signature made for `signed_version` while the manifest announced `announced`.
RpcError signed_for_other_version(std::string signed_version, std::string announced);

// The kind carried in a record made by update_failure; `other` for any record
// without one.
FailureKind failure_kind(const RpcError& error);

// The text for a failure, in the process-wide language. `domain` is the
// maker's site as the site messages name it.
std::string update_error_text(const RpcError& error, std::string_view domain);

// The text for a download that sent nothing for 2 minutes.
std::string stall_text(std::string_view domain);

}  // namespace rz::update
