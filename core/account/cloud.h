// The one road to the maker's cloud service and the requests about teams
// to the maker's site.
//
// `cloud_call` takes the short-lived session token, sends one request and
// answers the body's JSON or an error made by the cloud error table;
// nothing is retried. `site_team_request` sends the account token itself
// to the site and maps the site's failures by the site's own table. Every
// id or query value placed in a path goes through `url_encode` first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/account/addresses.h"
#include "core/account/maker_http.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string url_encode(std::string_view text);

// The answer body as JSON; null when it is empty or not JSON.
Json answer_json(std::string_view body);

// The cloud error table: the error for a status outside 2xx and its body.
RpcError map_cloud_error(int status, const Json& body);
// timeout, or network with the library's own wording.
RpcError cloud_transport_error(const MakerTransportFailure& failure);

struct CloudAnswer {
  int status = 0;
  Json body;
};
// One request with the session token; the status and body of any answer.
Task<Result<CloudAnswer>> cloud_send(CorePtr core, std::string method, std::string path,
                                     std::optional<Json> body);
// The same with the body as its text, unread.
struct CloudTextAnswer {
  int status = 0;
  std::string body;
};
Task<Result<CloudTextAnswer>> cloud_send_text(CorePtr core, std::string method, std::string path,
                                              std::optional<Json> body);
// One cloud request: the body of a 2xx answer (null when empty), else the
// table's error; a 401 forgets the cached session first.
Task<Result<Json>> cloud_call(CorePtr core, std::string method, std::string path,
                              std::optional<Json> body = std::nullopt);

// The site's error table for a status outside 2xx; the error carries
// {"site": true, "error": code}.
RpcError map_site_error(int status, const Json& body);
// One site request with the signed-in account's token.
Task<Result<Json>> site_team_request(CorePtr core, std::string method, std::string path,
                                     std::optional<Json> body = std::nullopt);
// The address of a site team's page.
std::string site_team_page_url(std::string_view team_id);

}  // namespace rz
