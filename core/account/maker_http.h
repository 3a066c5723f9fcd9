// The one HTTP client through which the core reaches the maker's cloud
// service and site: a request in, the status and whole body out, or the
// transport failure. One client for the process, built on first use; every
// request carries the 30-second overall deadline and the program's user
// agent, follows no redirect and uses no proxy.
//
// The cloud wrapper, the session refresh, the sign-in's token exchange, the
// sign-out's logout and the site team requests all send through
// `maker_http_send`, on the process's one client (net/http.h), whose pool
// keeps the connections to the maker's hosts alive between requests.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"

namespace rz {

struct MakerRequest {
  std::string method;  // GET, POST, PUT, PATCH or DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body with the content type application/json when given.
  std::optional<std::string> json_body;
  // A shorter overall deadline than the usual one.
  std::optional<std::chrono::milliseconds> limit;
};

struct MakerReply {
  int status = 0;
  std::string body;
};

// No answer head arrived: connection, TLS, or the deadline.
struct MakerTransportFailure {
  bool timed_out = false;
  std::string cause;  // the library's own wording
};

using MakerOutcome = std::expected<MakerReply, MakerTransportFailure>;

// The overall deadline of one request.
inline constexpr std::chrono::seconds kMakerRequestTimeout{30};

// "rozuzover-windows/<version>".
const std::string& maker_user_agent();

// Sends one request and resumes the caller with the outcome; never throws.
Task<MakerOutcome> maker_http_send(MakerRequest request);

}  // namespace rz
