// The speech methods: the shared speech service of the core, the caller's
// recording key and the tidy switch, each method's parameters and its work
// on the blocking pool, and the conversion of the replies.
#include "core/speech/speech.h"

#include <mutex>
#include <variant>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/method_table.h"
#include "core/speech/speech_params.h"
#include "core/speech/speech_vocab.h"
#include "speech/standin.h"

namespace rz {

namespace {

using speech::SpeechError;
using speech::SpeechService;

// The fast model the tidy asks. None can be reached yet: it refuses every
// question, so a tidy applies nothing and the text stays as heard.
speech::Tidied tidy_text(const speech::TidyContext&, const std::string& text,
                         speech::CancelToken& token) {
  if (token.cancelled())
    return {text, speech::TidyProblem{speech::TidyProblem::Kind::Cancelled, {}}, false};
  return {text, speech::TidyProblem{speech::TidyProblem::Kind::Failed, "no fast model"}, false};
}

// The tidy step of a dictation's end: a pause result for exactly the final
// text stands in for a new request.
std::expected<speech::Transcript, SpeechError> tidy_transcript(
    const speech::TidyContext& context, const speech::FinalText& final_text, bool,
    const std::optional<speech::Tidied>& pause_result) {
  speech::Transcript t;
  t.text = final_text.text;
  t.seconds = final_text.seconds;
  if (t.text.empty()) return t;
  speech::CancelToken token;
  speech::Tidied tidied = pause_result ? *pause_result : tidy_text(context, t.text, token);
  if (tidied.tidied && !tidied.problem) {
    t.said = t.text;
    t.text = tidied.text;
    t.fixed = t.tidied = true;
  }
  return t;
}

}  // namespace

struct SpeechSlot {
  std::mutex m;
  std::shared_ptr<SpeechService> service;
};

std::shared_ptr<SpeechSlot> make_speech_slot() { return std::make_shared<SpeechSlot>(); }

namespace {

// The core's speech service, built on its first speech call.
std::shared_ptr<SpeechService> speech_service(const CorePtr& core) {
  std::lock_guard lock(core->speech->m);
  auto& service = core->speech->service;
  if (!service) {
    auto setup = speech::make_speech_setup(core->data_dir);
    speech::apply_standin(setup);
    speech::TidyHooks hooks;
    hooks.tidy = tidy_transcript;
    hooks.pause_tidy = tidy_text;
    service = SpeechService::create(std::move(setup), std::move(hooks));
  }
  return service;
}

// What a call does: answer at once, or run its body on the blocking pool.
using Body = std::function<SpeechReply()>;
using Prepared = std::variant<Result<Json>, Body>;

SpeechReply bad_audio(std::string_view en) {
  return error_answer(400, "bad_audio", tr("这段录音读不出来", en));
}

// The blocking body of speech.transcribe.
SpeechReply transcribe_task(const std::vector<std::int16_t>& samples,
                            const speech::TidyContext& context, SpeechService& service, bool tidy) {
  if (samples.empty()) return speech_error(SpeechError::of(SpeechError::Kind::Empty));
  const std::uint32_t limit = service.max_seconds();
  if (samples.size() > std::uint64_t(limit) * 16000 + 48000)
    return speech_error(SpeechError::too_long(limit));
  auto engine = service.engine();
  if (!engine) return speech_error(engine.error());
  auto heard = (*engine)->transcribe(samples);
  if (!heard) return speech_error(speech::from_engine_error(heard.error()));
  service.touch_engine();
  speech::FinalText final_text;
  final_text.text = heard->text;
  final_text.seconds = heard->seconds;
  auto t = tidy_transcript(context, final_text, tidy, std::nullopt);
  if (!t) return speech_error(t.error());
  return speech_ok(speech::transcript_json(*t));
}

}  // namespace

namespace {

Prepared prepare(const CorePtr& core, const Ctx& ctx, const std::string& method,
                 const Json& params) {
  const MethodEntry* entry = find_method(method);
  if (!entry || entry->owner != Owner::speech) {
    return Prepared(
        Result<Json>(fail(RpcError::make(ErrorCode::not_found, "unknown method " + method))));
  }
  if (entry->built == Built::no) return Prepared(Result<Json>(fail(not_implemented(method))));
  std::shared_ptr<SpeechService> service = speech_service(core);
  const std::string key = recording_key(ctx, params);
  const bool tidy = tidy_flag(params);

  if (method == "speech.status") {
    return Body([service] { return speech_ok(service->status()); });
  }
  if (method == "speech.download") {
    return Body([service] {
      service->start_download();
      return speech_ok(service->status());
    });
  }
  if (method == "speech.downloadCancel") {
    return Body([service] { return speech_ok(service->download_cancel()); });
  }
  if (method == "speech.licenses") return Prepared(Result<Json>(speech_licenses()));
  if (method == "speech.open") {
    speech::TidyContext context = speech_vocabulary(*service);
    return Body([service, key, context = std::move(context)]() mutable {
      auto opened = service->open(key, std::move(context));
      if (!opened) return speech_error(opened.error());
      return speech_ok(std::move(*opened));
    });
  }
  if (method == "speech.transcribe") {
    speech::TidyContext context = speech_vocabulary(*service);
    auto samples = read_pcm(params);
    if (!samples) return Prepared(reply_answer(bad_audio("That recording could not be read.")));
    return Body([service, context = std::move(context), samples = std::move(*samples), tidy] {
      return transcribe_task(samples, context, *service, tidy);
    });
  }

  auto id = read_recording_id(params);
  if (!id) return Prepared(Result<Json>(fail(id.error())));
  if (method == "speech.piece") {
    auto samples = read_pcm(params);
    if (!samples)
      return Prepared(reply_answer(bad_audio("That piece of audio could not be read.")));
    return Body([service, id = *id, key, samples = std::move(*samples)] {
      auto live = service->piece(id, key, samples);
      if (!live) return speech_error(live.error());
      return speech_ok(std::move(*live));
    });
  }
  if (method == "speech.finish") {
    return Body([service, id = *id, key, tidy] {
      auto t = service->finish(id, key, tidy);
      if (!t) return speech_error(t.error());
      return speech_ok(speech::transcript_json(*t));
    });
  }
  if (method == "speech.tidy") {
    auto token = speech::CancelToken::make();
    {
      std::lock_guard lock(service->tidy_jobs_mutex);
      service->tidy_jobs[*id] = token;
    }
    return Body([service, id = *id, key, token] {
      auto tidied = service->tidy(id, key, token);
      {
        std::lock_guard lock(service->tidy_jobs_mutex);
        service->tidy_jobs.erase(id);
      }
      if (!tidied) return speech_error(tidied.error());
      return speech_ok(std::move(*tidied));
    });
  }
  if (method == "speech.tidyCancel") {
    bool found = false;
    {
      std::lock_guard lock(service->tidy_jobs_mutex);
      if (auto it = service->tidy_jobs.find(*id); it != service->tidy_jobs.end()) {
        it->second->cancel();
        found = true;
      }
    }
    return Prepared(Result<Json>(Json{{"cancelled", found}}));
  }
  if (method == "speech.cancel") {
    {
      std::lock_guard lock(service->tidy_jobs_mutex);
      if (auto it = service->tidy_jobs.find(*id); it != service->tidy_jobs.end())
        it->second->cancel();
    }
    return Body([service, id = *id, key] {
      auto done = service->cancel(id, key);
      if (!done) return speech_error(done.error());
      return speech_ok(std::move(*done));
    });
  }
  return Prepared(Result<Json>(fail(not_implemented(method))));
}

}  // namespace

// The call's preparation runs to its end before the one wait of the call.
Task<Result<Json>> speech_dispatch(CorePtr core, Ctx ctx, std::string method, Json params) {
  Prepared prepared = prepare(core, ctx, method, params);
  if (auto* answer = std::get_if<Result<Json>>(&prepared)) co_return std::move(*answer);
  Body body = std::move(std::get<Body>(prepared));
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

}  // namespace rz
