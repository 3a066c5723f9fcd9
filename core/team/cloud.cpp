// The production cloud seam and the path helpers.
#include "core/team/cloud.h"

#include "base/lang.h"

namespace rz {
namespace {

// Stands in until this computer has a cloud request wrapper: every request
// answers that the team service can't be reached.
class NoCloud : public TeamCloud {
 public:
  Task<Result<Json>> call(std::string, std::string, std::optional<Json>) override {
    co_return fail(RpcError::msg(ErrorCode::unavailable,
                                 tr("团队服务暂时连不上", "The team service can't be reached")));
  }
};

}  // namespace

std::shared_ptr<TeamCloud> account_cloud(const CorePtr&) { return std::make_shared<NoCloud>(); }

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

RpcError team_cloud_error(int status, const Json& body) {
  std::string code = "network";
  switch (status) {
    case 400:
      code = "bad_request";
      break;
    case 401:
      code = "signed_out";
      break;
    case 403:
      code = body.is_object() && body.value("error", "") == "not_a_member" ? "not_a_member"
                                                                           : "forbidden";
      break;
    case 404:
      code = "not_found";
      break;
    case 409:
      code = "conflict";
      break;
    case 410:
      code = "expired";
      break;
    case 429:
      code = "rate_limited";
      break;
    default:
      break;
  }
  std::string message = body.is_object() && body.contains("message") && body["message"].is_string()
                            ? body["message"].get<std::string>()
                            : tr("团队服务返回了错误", "The team service answered with an error");
  return RpcError{std::move(code), std::move(message), body};
}

RpcError team_error(std::string_view code, std::string message) {
  return RpcError{std::string(code), std::move(message), std::nullopt};
}

}  // namespace rz
