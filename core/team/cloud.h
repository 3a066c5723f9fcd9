// The cloud requests of team sync and keys, behind one small interface.
//
// Team code never builds HTTP requests itself: every request to the maker's
// cloud service goes through a `TeamCloud`, whose one operation sends a
// method, a path below the service's base address and an optional JSON body
// and answers the JSON of a 2xx answer or the mapped error record. The
// production client is the account's cloud request wrapper; tests give a
// scripted one so that the sync and key logic can be driven without a
// network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class TeamCloud {
 public:
  virtual ~TeamCloud() = default;
  // `method` is "GET", "POST", "PUT" or "DELETE".
  virtual Task<Result<Json>> call(std::string method, std::string path,
                                  std::optional<Json> body) = 0;
  // The same request answered with the body's text, for a reader that
  // walks a long answer without building its tree; failures are call's.
  // This one writes call's answer back out; the production client hands
  // over the body as it came.
  virtual Task<Result<std::string>> call_text(std::string method, std::string path,
                                              std::optional<Json> body);
};

// The cloud error table's record of an answer outside 2xx; for 403 and 404
// it carries the answer's body as its data, so that callers can read the
// cloud's own "error" code. A 401 forgets the cached session first.
RpcError team_cloud_error(const Core& core, int status, const Json& body);

// The cloud of the signed-in account.
std::shared_ptr<TeamCloud> account_cloud(const CorePtr& core);

}  // namespace rz
