// Reading the answer to a write approval from a call's parameters.
//
// The record is {decision, typedEnvName, signature}: decision is required
// and must be exactly "allow" or "deny"; the other two are optional texts,
// where null counts as absent. Other members are ignored. Anything else is
// refused with a description, which the dispatcher reports as invalid data.
#include "core/access/access.h"

namespace rz {

namespace {

// An optional text member: absent or null gives none, a string its text.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& params,
                                                                     const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type for `") + key + "`: " + it->type_name() +
                           ", expected a string");
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<ApprovalAnswer, std::string> parse_approval_answer(Json params) {
  if (!params.is_object()) {
    return std::unexpected(std::string("invalid type: ") + params.type_name() +
                           ", expected an approval answer object");
  }
  auto decision = params.find("decision");
  if (decision == params.end()) return std::unexpected("missing field `decision`");
  if (!decision->is_string()) {
    return std::unexpected(std::string("invalid type for `decision`: ") + decision->type_name() +
                           ", expected a string");
  }
  ApprovalAnswer answer;
  answer.decision = decision->get<std::string>();
  if (answer.decision != "allow" && answer.decision != "deny") {
    return std::unexpected("unknown decision `" + answer.decision +
                           "`, expected `allow` or `deny`");
  }
  auto typed = optional_text(params, "typedEnvName");
  if (!typed) return std::unexpected(std::move(typed.error()));
  answer.typed_env_name = std::move(*typed);
  auto signature = optional_text(params, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  answer.signature = std::move(*signature);
  return answer;
}

}  // namespace rz
