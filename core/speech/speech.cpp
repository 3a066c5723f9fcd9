// The speech methods: the shared speech service of the core, the caller's
// recording key and the tidy switch, each method's parameters and its work
// on the blocking pool (a recording's pieces on a thread of their own), and
// the conversion of the replies.
#include "core/speech/speech.h"

#include <array>
#include <functional>
#include <mutex>
#include <variant>

#include "base/exec.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/method_table.h"
#include "core/speech/speech_backends.h"
#include "core/speech/speech_params.h"
#include "core/speech/speech_vocab.h"
#include "speech/learn.h"
#include "speech/standin.h"

namespace rz {

namespace {

using speech::SpeechError;
using speech::SpeechService;

}  // namespace

namespace {

// One thread of its own that a recording's pieces run on, so that its voice
// detector keeps one thread (its caches and its allocator's arena) from
// piece to piece instead of moving around the blocking pool.
class SpeechLane {
 public:
  SpeechLane() : work_(asio::make_work_guard(io_)), thread_(io_, 1, "rz-speech") {}
  // A piece still at work or queued finishes first.
  ~SpeechLane() {
    work_.reset();
    thread_.join();
  }
  Executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ThreadGroup thread_;
};

// As many lanes as recordings may be open at once by default; two recordings
// that share one take turns.
constexpr std::size_t kLanes = 3;

}  // namespace

struct SpeechSlot : SubsystemState {
  std::mutex m;
  std::shared_ptr<SpeechService> service;
  std::array<std::unique_ptr<SpeechLane>, kLanes> lanes;

  // The lane of a recording: the same one for every piece of it.
  Executor lane(const std::string& id) {
    std::lock_guard lock(m);
    auto& l = lanes[std::hash<std::string>{}(id) % kLanes];
    if (!l) l = std::make_unique<SpeechLane>();
    return l->executor();
  }
};

std::shared_ptr<SubsystemState> make_speech_slot() { return std::make_shared<SpeechSlot>(); }

namespace {

std::shared_ptr<SpeechSlot> speech_of(const Core& record) {
  return std::static_pointer_cast<SpeechSlot>(record.speech);
}

}  // namespace

std::shared_ptr<SpeechService> core_speech_service(const CorePtr& core) {
  std::lock_guard lock(speech_of(*core)->m);
  auto& service = speech_of(*core)->service;
  if (!service) {
    auto setup = speech::make_speech_setup(core->data_dir);
    speech::apply_standin(setup);
    service = SpeechService::create(std::move(setup));
  }
  return service;
}

namespace {

// What a call does: answer at once, or run its body on the blocking pool.
using Body = std::function<SpeechReply()>;
using Prepared = std::variant<Result<Json>, Body>;

SpeechReply bad_audio(std::string_view en) {
  return error_answer(400, ErrorCode::bad_audio, tr("这段录音读不出来", en));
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
  auto t = speech::tidy_transcript(context, heard->text, {}, heard->seconds, tidy, std::nullopt);
  return speech_ok(speech::transcript_json(t));
}

}  // namespace

namespace {

Prepared prepare(const std::shared_ptr<SpeechService>& service, const Ctx& ctx,
                 const std::string& method, const Json& params) {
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
    StopToken token;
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
        it->second.stop();
        found = true;
      }
    }
    return Prepared(Result<Json>(Json{{"cancelled", found}}));
  }
  if (method == "speech.cancel") {
    {
      std::lock_guard lock(service->tidy_jobs_mutex);
      if (auto it = service->tidy_jobs.find(*id); it != service->tidy_jobs.end()) it->second.stop();
    }
    return Body([service, id = *id, key] {
      auto done = service->cancel(id, key);
      if (!done) return speech_error(done.error());
      return speech_ok(std::move(*done));
    });
  }
  return Prepared(Result<Json>(fail(not_implemented(method))));
}

std::string text_param(const Json& params, std::string_view name) {
  if (!params.is_object()) return {};
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Task<SpeechReply> learn(CorePtr core, Ctx ctx, std::shared_ptr<SpeechService> service,
                        std::string before, std::string after) {
  const std::string scope = vocabulary_scope(core, ctx);
  AccountSnapshot snapshot = account_snapshot(*core);
  std::shared_ptr<speech::FastModel> model = choose_fast_model(core, ctx, *service);
  std::function<speech::LearnOutcome()> task = [before, after, model] {
    StopToken token;
    return speech::learn_from_edit(before, after, *model, token);
  };
  speech::LearnOutcome outcome = co_await run_blocking(core->blocking, std::move(task));
  Json answer = Json::object();
  answer["pairs"] = outcome.pairs.size();
  answer["candidates"] = outcome.candidates;
  if (outcome.pairs.empty()) {
    answer["stored"] = nullptr;
    co_return speech_ok(std::move(answer));
  }
  const auto& file = service->setup().vocabulary_file;
  std::string stored = "dropped";
  if (snapshot.token) {
    Json body = Json::object();
    body["pairs"] = pairs_for_upload(outcome.pairs, 10);
    DictationReply reply = co_await dictation_call("POST", dictation_path(scope) + "/pairs",
                                                   snapshot.site, *snapshot.token, std::move(body));
    if (reply.kind == DictationReply::Kind::ok) {
      stored = "site";
    } else if (reply.kind == DictationReply::Kind::signed_out) {
      stored = speech::record_pairs(file, outcome.pairs);
    }
  } else {
    stored = speech::record_pairs(file, outcome.pairs);
  }
  drop_scope_context(*service, scope);
  answer["stored"] = stored;
  co_return speech_ok(std::move(answer));
}

Task<SpeechReply> open_recording(CorePtr core, Ctx ctx, std::shared_ptr<SpeechService> service,
                                 std::string key) {
  std::string scope = vocabulary_scope(core, ctx);
  speech::TidyContext context = co_await load_dictation_context(core, ctx, scope, service);
  Body body = [service, key, context = std::move(context)] {
    auto opened = service->open(key, context);
    if (!opened) return speech_error(opened.error());
    return speech_ok(std::move(*opened));
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply;
}

Task<SpeechReply> transcribe(CorePtr core, Ctx ctx, std::shared_ptr<SpeechService> service,
                             Json params, bool tidy) {
  std::string scope = vocabulary_scope(core, ctx);
  speech::TidyContext context = co_await load_dictation_context(core, ctx, scope, service);
  auto samples = read_pcm(params);
  if (!samples) co_return bad_audio("That recording could not be read.");
  Body body = [service, context = std::move(context), samples = std::move(*samples), tidy] {
    return transcribe_task(samples, context, *service, tidy);
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply;
}

}  // namespace

Task<Result<Json>> speech_dispatch(CorePtr core, Ctx ctx, std::string method, Json params) {
  const MethodEntry* entry = find_method(method);
  if (!entry || entry->owner != Owner::speech)
    co_return fail(RpcError::make(ErrorCode::not_found, "unknown method " + method));
  if (entry->built == Built::no) co_return fail(not_implemented(method));
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const std::string key = recording_key(ctx, params);
  const bool tidy = tidy_flag(params);
  SpeechReply reply;
  if (method == "speech.open") {
    reply = co_await open_recording(core, ctx, service, key);
  } else if (method == "speech.transcribe") {
    reply = co_await transcribe(core, ctx, service, params, tidy);
  } else if (method == "speech.learn") {
    std::string before = text_param(params, "before");
    std::string after = text_param(params, "after");
    if (trim_space(before).empty() || trim_space(after).empty())
      co_return fail(RpcError::msg(ErrorCode::bad_request, "missing before / after"));
    reply = co_await learn(core, ctx, service, std::move(before), std::move(after));
  } else if (method == "speech.vocabulary") {
    AccountSnapshot snapshot = account_snapshot(*core);
    std::string scope = vocabulary_scope(core, ctx);
    reply = co_await vocabulary_view(std::move(scope), std::move(snapshot), service);
  } else if (method.starts_with("speech.vocabulary.")) {
    static const std::pair<std::string_view, std::string_view> kKinds[] = {
        {"speech.vocabulary.teamWords", "team-words"},
        {"speech.vocabulary.myWords", "my-words"},
        {"speech.vocabulary.promote", "promote"},
        {"speech.vocabulary.forget", "forget"}};
    std::string kind;
    for (const auto& [name, k] : kKinds)
      if (method == name) kind = k;
    AccountSnapshot snapshot = account_snapshot(*core);
    std::string scope = vocabulary_scope(core, ctx);
    reply = co_await vocabulary_edit(std::move(kind), std::move(scope), std::move(snapshot),
                                     service, params);
  } else {
    Prepared prepared = prepare(service, ctx, method, params);
    if (auto* answer = std::get_if<Result<Json>>(&prepared)) co_return std::move(*answer);
    Body body = std::move(std::get<Body>(prepared));
    Executor runs_on = core->blocking;
    if (method == "speech.piece")
      runs_on = speech_of(*core)->lane(read_recording_id(params).value());
    reply = co_await run_blocking(runs_on, std::move(body));
  }
  co_return reply_answer(std::move(reply));
}

}  // namespace rz
