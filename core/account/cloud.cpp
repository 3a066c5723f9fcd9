// The cloud request wrapper, its error table, and the site's team requests.
#include "core/account/cloud.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/runtime/core.h"

namespace rz {
namespace {

// The site's own codes of its 400 and 409 answers that this program tells
// apart. Any other code is an answer nobody here expects: `network`, as
// for every other unexpected answer of the site; the site's code stays in
// the error's data.
ErrorCode site_code(std::string_view code) {
  struct Known {
    std::string_view site;
    ErrorCode code;
  };
  static constexpr Known kKnown[] = {
      {"bad_slug", ErrorCode::bad_slug},
      {"slug_taken", ErrorCode::slug_taken},
      {"bad_request", ErrorCode::bad_request},
      {"conflict", ErrorCode::conflict},
  };
  for (const auto& k : kKnown) {
    if (k.site == code) return k.code;
  }
  return ErrorCode::network;
}

std::string domain_text(int status, const std::string& code, bool english) {
  return std::string(kMakerDomain) + (english ? " error " : " 出错 ") + std::to_string(status) +
         " " + code;
}

}  // namespace

std::string url_encode(std::string_view text) { return percent_encode(text); }

Json answer_json(std::string_view body) {
  if (body.empty()) return nullptr;
  auto j = parse_json(body);
  return j ? std::move(*j) : Json(nullptr);
}

RpcError map_cloud_error(int status, const Json& body) {
  const std::string error = text_member(body, "error").value_or("");
  const std::optional<std::string> server = text_member(body, "message");
  auto server_or = [&server](std::string_view zh, std::string_view en) {
    return server ? *server : tr(zh, en);
  };
  switch (status) {
    case 400:
      return RpcError::make(ErrorCode::bad_request, server ? *server : error);
    case 401:
      return RpcError::msg(
          ErrorCode::signed_out,
          tr("请重新登录 Rivazeru 账号", "Please sign in to your Rivazeru account again"));
    case 403:
      if (error == "not_a_member") {
        return RpcError::with_data(
            RpcError::msg(ErrorCode::not_a_member, tr("你不在 rivazeru.com 上的这个团队里",
                                                      "You're not in this team on rivazeru.com")),
            body);
      }
      return RpcError::make(ErrorCode::forbidden, server_or("没有权限", "Not allowed"));
    case 404:
      return RpcError::make(ErrorCode::not_found,
                            server_or("云端没有这条记录", "Not found in the cloud"));
    case 409: {
      struct Fixed {
        std::string_view error;
        ErrorCode code;
        std::string_view zh, en;
      };
      static constexpr Fixed kFixed[] = {
          {"in_use", ErrorCode::in_use, "还有连接经由这条隧道",
           "Connections still go through this tunnel"},
          {"env_in_use", ErrorCode::env_in_use, "这个环境里还有其他成员自己的连接或隧道",
           "Other members still have their own connections or tunnels in this environment"},
          {"team_taken", ErrorCode::team_taken,
           "rivazeru.com 上的这个团队已经有 Rozuzover 工作区了",
           "This team on rivazeru.com already has a Rozuzover workspace"},
          {"not_linked", ErrorCode::not_linked, "这个工作区不在 rivazeru.com 上的团队里",
           "This workspace isn't in a team on rivazeru.com"},
          {"already_linked", ErrorCode::already_linked,
           "这个工作区已经属于 rivazeru.com 上的另一个团队",
           "This workspace already belongs to another team on rivazeru.com"},
      };
      for (const auto& f : kFixed) {
        if (error == f.error)
          return RpcError::with_data(RpcError::msg(f.code, tr(f.zh, f.en)), body);
      }
      return RpcError::with_data(
          RpcError::make(ErrorCode::conflict,
                         server_or("云端的数据已经被别人改过了，已重新载入",
                                   "Someone else changed this in the meantime — reloaded")),
          body);
    }
    case 410:
      return RpcError::make(ErrorCode::expired,
                            server_or("邀请已过期", "The invitation has expired"));
    case 429:
      return RpcError::make(
          ErrorCode::rate_limited,
          server_or("尝试次数太多，请稍后再试", "Too many attempts — try again later"));
    // No code the cloud names with a 503 is one this program tells apart:
    // each means the service is unavailable.
    case 503:
      return RpcError::make(
          ErrorCode::unavailable,
          server_or("云端暂时不可用", "The cloud service is unavailable right now"));
    default: {
      const std::string tail = std::to_string(status) + " " + error;
      return RpcError::make(ErrorCode::network, tr("云端错误 " + tail, "Cloud error " + tail));
    }
  }
}

RpcError cloud_transport_error(const MakerTransportFailure& failure) {
  if (failure.timed_out)
    return RpcError::msg(ErrorCode::timeout, tr("网络超时", "Network timeout"));
  return RpcError::make(ErrorCode::network,
                        tr("网络错误：" + failure.cause, "Network error: " + failure.cause));
}

Task<Result<CloudTextAnswer>> cloud_send_text(CorePtr core, std::string method, std::string path,
                                              std::optional<Json> body) {
  auto token = co_await cloud_session(core);
  if (!token) co_return fail(token.error());
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    co_return fail(RpcError::msg(ErrorCode::internal, "invalid HTTP method"));
  }
  MakerRequest request;
  request.method = std::move(method);
  request.url = cloud_base_url() + path;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) request.json_body = to_text(*body);
  auto outcome = co_await maker_http_send(std::move(request));
  if (!outcome) co_return fail(cloud_transport_error(outcome.error()));
  co_return CloudTextAnswer{outcome->status, std::move(outcome->body)};
}

Task<Result<CloudAnswer>> cloud_send(CorePtr core, std::string method, std::string path,
                                     std::optional<Json> body) {
  auto answer = co_await cloud_send_text(std::move(core), std::move(method), std::move(path),
                                         std::move(body));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return CloudAnswer{answer->status, answer_json(answer->body)};
}

Task<Result<Json>> cloud_call(CorePtr core, std::string method, std::string path,
                              std::optional<Json> body) {
  auto answer = co_await cloud_send(core, std::move(method), std::move(path), std::move(body));
  if (!answer) co_return fail(answer.error());
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  if (answer->status == 401) forget_cloud_session(*core);
  co_return fail(map_cloud_error(answer->status, answer->body));
}

RpcError map_site_error(int status, const Json& body) {
  const std::string code = text_member(body, "error").value_or("");
  const std::optional<std::string> message = text_member(body, "message");
  const bool en = ui_is_english();
  RpcError e = [&]() -> RpcError {
    switch (status) {
      case 400:
        if (code.empty()) return RpcError::make(ErrorCode::network, domain_text(status, code, en));
        return RpcError::make(site_code(code), message.value_or(code));
      case 401:
        return RpcError::msg(
            ErrorCode::signed_out,
            tr("请重新登录 Rivazeru 账号", "Please sign in to your Rivazeru account again"));
      case 403:
        if (code == "wrong_account") {
          return RpcError::make(
              ErrorCode::wrong_account,
              message.value_or(tr("这个邀请是发给另一个邮箱的",
                                  "This invitation is for another email address")));
        }
        return RpcError::make(
            ErrorCode::forbidden,
            en ? "Only the team's owners and admins can do this on " + std::string(kMakerDomain)
               : "只有团队的 Owner 或 Admin 能在 " + std::string(kMakerDomain) + " 上做这件事");
      case 404:
        return RpcError::make(
            ErrorCode::not_found,
            message.value_or(en ? "That team or invitation isn't on " + std::string(kMakerDomain)
                                : std::string(kMakerDomain) + " 上找不到这个团队或邀请"));
      case 409:
        if (code == "already_member") {
          return RpcError::msg(ErrorCode::already_member,
                               tr("对方已经在这个团队里了", "They're already in this team"));
        }
        if (code == "too_many_teams") {
          return RpcError::msg(
              ErrorCode::too_many_teams,
              tr("一个账号最多加入 20 个团队", "An account can be in at most 20 teams"));
        }
        if (code.empty()) return RpcError::make(ErrorCode::network, domain_text(status, code, en));
        return RpcError::make(site_code(code), message.value_or(code));
      case 429:
        return RpcError::msg(ErrorCode::rate_limited,
                             tr("尝试次数太多，请稍后再试", "Too many attempts — try again later"));
      default:
        return RpcError::make(ErrorCode::network, domain_text(status, code, en));
    }
  }();
  e.data = Json{{"site", true}, {"error", code}};
  return e;
}

Task<Result<Json>> site_team_request(CorePtr core, std::string method, std::string path,
                                     std::optional<Json> body) {
  auto token = signed_in_token(*core);
  if (!token) {
    co_return fail(
        RpcError::msg(ErrorCode::signed_out,
                      tr("请先登录 Rivazeru 账号", "Sign in to your Rivazeru account first")));
  }
  MakerRequest request;
  request.method = std::move(method);
  request.url = site_base_url() + path;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) request.json_body = to_text(*body);
  auto outcome = co_await maker_http_send(std::move(request));
  if (!outcome) co_return fail(cloud_transport_error(outcome.error()));
  Json answer = answer_json(outcome->body);
  if (outcome->status >= 200 && outcome->status <= 299) co_return answer;
  co_return fail(map_site_error(outcome->status, answer));
}

std::string site_team_page_url(std::string_view team_id) {
  return site_base_url() + "/account/teams?team=" + url_encode(team_id);
}

}  // namespace rz
