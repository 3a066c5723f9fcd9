// Reading the answer to a write approval from a call's parameters.
//
// The answer is an object {decision, typedEnvName, signature} or an array
// [decision, typedEnvName, signature] of one to three elements. decision is
// required and must be exactly "allow" or "deny" (or an object whose one key
// is that word, with the value null); the other two are optional texts,
// where null counts as absent. In the object form other members are ignored
// and one of the three given twice is refused. Anything else is refused
// with a description, which the dispatcher reports as invalid data.
#include <algorithm>

#include "core/access/access.h"

namespace rz {

namespace {

// An optional text: null (or left out) gives none, a string its text.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value,
                                                                     const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    return std::unexpected(std::string("invalid type for `") + key + "`: " + value.type_name() +
                           ", expected a string");
  }
  return value.get<std::string>();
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

std::expected<ApprovalAnswer, std::string> parse_approval_answer(
    Json params, const std::vector<std::string>& repeated) {
  static constexpr const char* kKeys[] = {"decision", "typedEnvName", "signature"};
  // The three members in order; null where the answer leaves one out.
  const Json absent;
  const Json* members[3] = {nullptr, &absent, &absent};
  if (params.is_object()) {
    for (const char* key : kKeys) {
      if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
        return std::unexpected(std::string("duplicate field `") + key + "`");
      }
    }
    for (int i = 0; i < 3; ++i) {
      auto it = params.find(kKeys[i]);
      if (it != params.end()) members[i] = &*it;
    }
  } else if (params.is_array()) {
    if (params.empty() || params.size() > 3) {
      return std::unexpected("invalid length " + std::to_string(params.size()) +
                             ", expected an approval answer of 1 to 3 elements");
    }
    for (std::size_t i = 0; i < params.size(); ++i) members[i] = &params[i];
  } else {
    return std::unexpected(std::string("invalid type: ") + params.type_name() +
                           ", expected an approval answer object or array");
  }

  ApprovalAnswer answer;
  if (members[0] == nullptr) return std::unexpected("missing field `decision`");
  auto decision = decision_of(*members[0]);
  if (!decision) return std::unexpected(std::move(decision.error()));
  answer.decision = std::move(*decision);
  auto typed = optional_text(*members[1], kKeys[1]);
  if (!typed) return std::unexpected(std::move(typed.error()));
  answer.typed_env_name = std::move(*typed);
  auto signature = optional_text(*members[2], kKeys[2]);
  if (!signature) return std::unexpected(std::move(signature.error()));
  answer.signature = std::move(*signature);
  return answer;
}

}  // namespace rz
