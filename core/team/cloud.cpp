// The production cloud seam and the path helpers.
#include "core/team/cloud.h"

#include "core/account/account.h"
#include "core/account/cloud.h"

namespace rz {
namespace {

// The account's cloud request wrapper. A 403 or 404 keeps the answer's body
// as the error's data, so that the cloud's own "error" code can be read.
class AccountCloud : public TeamCloud {
 public:
  explicit AccountCloud(CorePtr core) : core_(std::move(core)) {}

  Task<Result<Json>> call(std::string method, std::string path, std::optional<Json> body) override {
    auto answer = co_await cloud_send(core_, std::move(method), std::move(path), std::move(body));
    // No answer at all passes on the sender's own error; an answer outside 200 to 299 is turned
    // into an error from its status and body.
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
    co_return fail(team_cloud_error(*core_, answer->status, answer->body));
  }

  Task<Result<std::string>> call_text(std::string method, std::string path,
                                      std::optional<Json> body) override {
    auto answer =
        co_await cloud_send_text(core_, std::move(method), std::move(path), std::move(body));
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
    // The text is turned into JSON first, so a refusal gives the same kind of error here as in
    // call().
    co_return fail(team_cloud_error(*core_, answer->status, answer_json(answer->body)));
  }

 private:
  CorePtr core_;
};

}  // namespace

// The fallback for clouds that only implement call(): the JSON is written out again, so spacing
// may differ from what was sent. AccountCloud overrides it.
Task<Result<std::string>> TeamCloud::call_text(std::string method, std::string path,
                                               std::optional<Json> body) {
  auto answer = co_await call(std::move(method), std::move(path), std::move(body));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return to_text(*answer);
}

std::shared_ptr<TeamCloud> account_cloud(const CorePtr& core) {
  return std::make_shared<AccountCloud>(core);
}

RpcError team_cloud_error(const Core& core, int status, const Json& body) {
  // Building this error has a side effect: a 401 also drops the cloud session, so call it only for
  // an answer really received.
  if (status == 401) forget_cloud_session(core);
  RpcError error = map_cloud_error(status, body);
  // Data already set by map_cloud_error is kept.
  if ((status == 403 || status == 404) && !error.data) error.data = body;
  return error;
}

}  // namespace rz
