// Which fast model tidies and learns for a request: the agent's custom
// model through the Messages API, else Claude Code under the agent's Claude
// account with the model "haiku", else a model that refuses every question.
#pragma once

#include <memory>

#include "agent/http.h"
#include "base/context.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "speech/speech_service.h"
#include "speech/tidy.h"

namespace rz {

// One Messages API exchange per question, on the runtime of `executor`;
// the asking thread must not be one of its threads.
class CustomModelAsker : public speech::FastModel {
 public:
  CustomModelAsker(Executor executor, agent::ApiEndpoint endpoint)
      : executor_(std::move(executor)), endpoint_(std::move(endpoint)) {}
  std::expected<std::string, speech::FastModelError> ask(const std::string& system,
                                                         const std::string& user,
                                                         const StopToken& cancel) override;

 private:
  Executor executor_;
  agent::ApiEndpoint endpoint_;
};

// Never fails: a model that cannot be reached gives speech::NoModel.
std::shared_ptr<speech::FastModel> choose_fast_model(const CorePtr& core, const Ctx& ctx,
                                                     speech::SpeechService& service);

}  // namespace rz
