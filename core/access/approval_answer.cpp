// Reading the answer to a write approval from a call's parameters.
//
// The record is {decision, typedEnvName, signature}: decision is required
// and must be exactly "allow" or "deny" (or an object whose one key is that
// word, with the value null); the other two are optional texts,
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

// A decision: the word, or an object whose one key is the word and whose
// value is null.
std::expected<std::string, std::string> decision_of(const Json& d) {
  std::string word;
  if (d.is_string()) {
    word = d.get<std::string>();
  } else if (d.is_object() && d.size() == 1 && d.begin().value().is_null()) {
    word = d.begin().key();
  } else {
    return std::unexpected(std::string("invalid type for `decision`: ") + d.type_name() +
                           ", expected a string");
  }
  if (word != "allow" && word != "deny") {
    return std::unexpected("unknown decision `" + word + "`, expected `allow` or `deny`");
  }
  return word;
}

}  // namespace

std::expected<ApprovalAnswer, std::string> parse_approval_answer(Json params) {
  ApprovalAnswer answer;
  if (!params.is_object()) {
    return std::unexpected(std::string("invalid type: ") + params.type_name() +
                           ", expected an approval answer object");
  }
  auto it = params.find("decision");
  if (it == params.end()) return std::unexpected("missing field `decision`");
  auto decision = decision_of(*it);
  if (!decision) return std::unexpected(std::move(decision.error()));
  answer.decision = std::move(*decision);
  auto typed = optional_text(params, "typedEnvName");
  if (!typed) return std::unexpected(std::move(typed.error()));
  answer.typed_env_name = std::move(*typed);
  auto signature = optional_text(params, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  answer.signature = std::move(*signature);
  return answer;
}

}  // namespace rz
