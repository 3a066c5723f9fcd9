// The speech methods: the shared speech service of the core, the caller's
// recording key and the tidy switch, each method's parameters and its work
// on the blocking pool (a recording's pieces on a thread of their own), and
// the conversion of the replies.
#include "core/speech/speech.h"

#include <array>
#include <functional>
#include <mutex>

#include "base/exec.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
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
  // The work guard keeps the thread's run loop from returning while no piece is queued. It is made
  // before the thread starts, since a loop that finds neither work nor guard would end at once and
  // leave later pieces waiting.
  SpeechLane() : work_(asio::make_work_guard(io_)), thread_(io_, 1, "rz-speech") {}
  // A piece still at work or queued finishes first.
  ~SpeechLane() {
    // Without this reset the join would wait forever, as the guard holds the loop open. The
    // context is not stopped, because stopping it would leave queued pieces undone.
    work_.reset();
    thread_.join();
  }
  Executor executor() { return io_.get_executor(); }

 private:
  // The declaration order matters: the guard and the thread are both built on this context, so it
  // comes first and is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ThreadGroup thread_;
};

// As many lanes as recordings may be open at once by default; two recordings
// that share one take turns.
constexpr std::size_t kLanes = 3;

}  // namespace

// The speech state that one core record holds, kept there as a SubsystemState and cast back by
// speech_of. Both the service and the lanes start empty and are built on first use.
struct SpeechSlot : SubsystemState {
  // Guards `service` and `lanes`. It is held only while they are looked up or built, not while
  // speech work runs.
  std::mutex m;
  std::shared_ptr<SpeechService> service;
  std::array<std::unique_ptr<SpeechLane>, kLanes> lanes;

  // The lane of a recording: the same one for every piece of it.
  Executor lane(const std::string& id) {
    std::lock_guard lock(m);
    // Hash values 7 and 10 both give lane 1 (modulo 3), so those two recordings would queue behind
    // each other. A lane's thread starts with the first recording that maps to it and lives as
    // long as the slot.
    auto& l = lanes[std::hash<std::string>{}(id) % kLanes];
    if (!l) l = std::make_unique<SpeechLane>();
    return l->executor();
  }
};

std::shared_ptr<SubsystemState> make_speech_slot() { return std::make_shared<SpeechSlot>(); }

namespace {

// The cast is unchecked: it relies on the record's `speech` member having been filled by
// make_speech_slot.
std::shared_ptr<SpeechSlot> speech_of(const Core& record) {
  return std::static_pointer_cast<SpeechSlot>(record.speech);
}

}  // namespace

// Builds the service under the slot's lock, so that two first calls arriving together still share
// one. Callers get a shared_ptr and copy it into their blocking work, which keeps the service
// alive until that work is done.
std::shared_ptr<SpeechService> core_speech_service(const CorePtr& core) {
  std::lock_guard lock(speech_of(*core)->m);
  auto& service = speech_of(*core)->service;
  if (!service) {
    auto setup = speech::make_speech_setup(core->data_dir);
    // Must come before create, which takes the setup over by move.
    speech::apply_standin(setup);
    service = SpeechService::create(std::move(setup));
  }
  return service;
}

namespace {

// The work of a call on the blocking pool (a recording's pieces on its lane).
using Body = std::function<SpeechReply()>;

// The Chinese sentence is the same for a piece and for a whole recording; only the English one is
// passed in.
SpeechReply bad_audio(std::string_view en) {
  return error_answer(400, ErrorCode::bad_audio, tr("这段录音读不出来", en));
}

// The blocking body of speech.transcribe.
SpeechReply transcribe_task(const std::vector<std::int16_t>& samples,
                            const speech::TidyContext& context, SpeechService& service, bool tidy) {
  // Checked before the engine is asked for. A call without audio ends here too, since read_pcm
  // turns a missing "pcm" into an empty vector.
  if (samples.empty()) return speech_error(SpeechError::of(SpeechError::Kind::Empty));
  const std::uint32_t limit = service.max_seconds();
  // The limit counts 16000 samples a second and allows three seconds more: with a limit of 60,
  // 960000 + 48000 = 1008000 samples still pass and one more is refused. The limit is widened to
  // 64 bits before the multiplication, so that it cannot wrap.
  if (samples.size() > std::uint64_t(limit) * 16000 + 48000)
    return speech_error(SpeechError::too_long(limit));
  auto engine = service.engine();
  if (!engine) return speech_error(engine.error());
  auto heard = (*engine)->transcribe(samples);
  if (!heard) return speech_error(speech::from_engine_error(heard.error()));
  // Reached only after a successful transcription; a failed one returns above and does not touch
  // the engine.
  service.touch_engine();
  auto t = speech::tidy_transcript(context, heard->text, {}, heard->seconds, tidy, std::nullopt);
  return speech_ok(speech::transcript_json(t));
}

}  // namespace

namespace {

// Finds correction pairs between the two texts with the fast model, then stores them on the site
// for a signed-in account or in the local vocabulary file.
Task<SpeechReply> learn(CorePtr core, Ctx ctx, std::shared_ptr<SpeechService> service,
                        std::string before, std::string after) {
  const std::string scope = vocabulary_scope(core, ctx);
  // Scope and account are read before the first suspension, so the pairs go to the account that
  // was signed in when the call began, even if that changes while the model works.
  AccountSnapshot snapshot = account_snapshot(*core);
  std::shared_ptr<speech::FastModel> model = choose_fast_model(core, ctx, *service);
  std::function<speech::LearnOutcome()> task = [before, after, model] {
    // Nothing else holds this token, so learning cannot be cancelled once it has begun.
    StopToken token;
    return speech::learn_from_edit(before, after, *model, token);
  };
  speech::LearnOutcome outcome = co_await run_blocking(core->blocking, std::move(task));
  Json answer = Json::object();
  // The number of pairs, not the pairs themselves.
  answer["pairs"] = outcome.pairs.size();
  answer["candidates"] = outcome.candidates;
  // Nothing to store: `stored` is null, and the scope's context is left as it is.
  if (outcome.pairs.empty()) {
    answer["stored"] = nullptr;
    co_return speech_ok(std::move(answer));
  }
  const auto& file = service->setup().vocabulary_file;
  // Stays the answer when the site replies with a kind other than ok or signed_out; the pairs are
  // then not written to the local file either.
  std::string stored = "dropped";
  if (snapshot.token) {
    Json body = Json::object();
    body["pairs"] = pairs_for_upload(outcome.pairs, 10);
    DictationReply reply = co_await dictation_call("POST", dictation_path(scope) + "/pairs",
                                                   snapshot.site, *snapshot.token, std::move(body));
    if (reply.kind == DictationReply::Kind::ok) {
      stored = "site";
    } else if (reply.kind == DictationReply::Kind::signed_out) {
      // The site no longer accepts the sign-in, so the pairs are kept locally, as they are without
      // a token.
      stored = speech::record_pairs(file, outcome.pairs);
    }
  } else {
    stored = speech::record_pairs(file, outcome.pairs);
  }
  // Done for every outcome that had pairs, so that the next recording does not work from a context
  // older than them.
  drop_scope_context(*service, scope);
  answer["stored"] = stored;
  co_return speech_ok(std::move(answer));
}

// A change of the vocabulary of the current scope, answered with the
// vocabulary after it.
Task<Result<Json>> edit_vocabulary(CorePtr core, Ctx ctx, std::string kind,
                                   const ReadParams& params) {
  // `params` refers into the calling method's coroutine frame, which lives until this task is
  // done. The edit is still taken out of it before the first suspension.
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  VocabularyEdit edit = vocabulary_edit_of(std::move(kind), params);
  AccountSnapshot snapshot = account_snapshot(*core);
  std::string scope = vocabulary_scope(core, ctx);
  SpeechReply reply =
      co_await vocabulary_edit(std::move(edit), std::move(scope), std::move(snapshot), service);
  co_return reply_answer(std::move(reply));
}

}  // namespace

Task<Result<Json>> speech_status(CorePtr core, Ctx) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  // The pattern of most methods here: the body owns what it needs by value, runs off the core's
  // own threads, and its reply is turned into a result at the end.
  Body body = [service] { return speech_ok(service->status()); };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_download(CorePtr core, Ctx) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  Body body = [service] {
    // Started first, so that the status in the answer already reflects the start.
    service->start_download();
    return speech_ok(service->status());
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_download_cancel(CorePtr core, Ctx) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  Body body = [service] { return speech_ok(service->download_cancel()); };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_licenses_answer(CorePtr core, Ctx) {
  (void)core_speech_service(core);
  co_return speech_licenses();
}

Task<Result<Json>> speech_open(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  // Open, piece, finish, tidy and cancel all derive the key this way, so a window has to send the
  // same `screen` with each of them for its calls to carry the same key.
  const std::string key = recording_key(ctx, params);
  std::string scope = vocabulary_scope(core, ctx);
  // Loading has to be awaited, which the blocking body cannot do, so the body is handed the
  // finished context.
  speech::TidyContext context = co_await load_dictation_context(core, ctx, scope, service);
  Body body = [service, key, context = std::move(context)] {
    auto opened = service->open(key, context);
    if (!opened) return speech_error(opened.error());
    return speech_ok(std::move(*opened));
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_piece(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const std::string key = recording_key(ctx, params);
  // The id is checked before it picks a lane, and the audio is decoded before anything is queued,
  // so a malformed piece never takes up the lane's thread.
  auto id = read_recording_id(params);
  if (!id) co_return fail(std::move(id.error()));
  auto samples = read_pcm(params);
  if (!samples) co_return reply_answer(bad_audio("That piece of audio could not be read."));
  // One thread serves the lane, so the pieces of a recording run one at a time and never overlap.
  Executor lane = speech_of(*core)->lane(*id);
  Body body = [service, id = *id, key, samples = std::move(*samples)] {
    auto live = service->piece(id, key, samples);
    if (!live) return speech_error(live.error());
    return speech_ok(std::move(*live));
  };
  SpeechReply reply = co_await run_blocking(lane, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_finish(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const std::string key = recording_key(ctx, params);
  const bool tidy = tidy_flag(params);
  auto id = read_recording_id(params);
  if (!id) co_return fail(std::move(id.error()));
  Body body = [service, id = *id, key, tidy] {
    auto t = service->finish(id, key, tidy);
    if (!t) return speech_error(t.error());
    // The same conversion as in transcribe_task, so that both ways of dictating answer in one
    // shape.
    return speech_ok(speech::transcript_json(*t));
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_tidy(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const std::string key = recording_key(ctx, params);
  auto id = read_recording_id(params);
  if (!id) co_return fail(std::move(id.error()));
  StopToken token;
  {
    std::lock_guard lock(service->tidy_jobs_mutex);
    // Registered before the body is queued, so a cancel that arrives while the tidy-up still waits
    // for a pool thread already finds the token.
    service->tidy_jobs[*id] = token;
  }
  Body body = [service, id = *id, key, token] {
    auto tidied = service->tidy(id, key, token);
    {
      // Removed before the result is looked at, so a failed tidy-up leaves no entry behind either.
      // The lock is not held during the tidy-up itself, or a cancel could not get at the token.
      std::lock_guard lock(service->tidy_jobs_mutex);
      service->tidy_jobs.erase(id);
    }
    if (!tidied) return speech_error(tidied.error());
    return speech_ok(std::move(*tidied));
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

// Runs without the blocking pool, so it can answer even when every pool thread is busy, perhaps
// with the very tidy-up it is meant to stop.
Task<Result<Json>> speech_tidy_cancel(CorePtr core, Ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  auto id = read_recording_id(params);
  if (!id) co_return fail(std::move(id.error()));
  bool found = false;
  {
    std::lock_guard lock(service->tidy_jobs_mutex);
    if (auto it = service->tidy_jobs.find(*id); it != service->tidy_jobs.end()) {
      // Only signals. The entry stays for the tidy-up's own body to erase, and `cancelled` says
      // that one was registered, not that it has ended.
      it->second.stop();
      found = true;
    }
  }
  co_return Json{{"cancelled", found}};
}

Task<Result<Json>> speech_cancel(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const std::string key = recording_key(ctx, params);
  auto id = read_recording_id(params);
  if (!id) co_return fail(std::move(id.error()));
  {
    std::lock_guard lock(service->tidy_jobs_mutex);
    // A running tidy-up is signalled before the cancel is queued, so that it can give up its pool
    // thread early.
    if (auto it = service->tidy_jobs.find(*id); it != service->tidy_jobs.end()) it->second.stop();
  }
  Body body = [service, id = *id, key] {
    auto done = service->cancel(id, key);
    if (!done) return speech_error(done.error());
    return speech_ok(std::move(*done));
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_transcribe(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  const bool tidy = tidy_flag(params);
  std::string scope = vocabulary_scope(core, ctx);
  speech::TidyContext context = co_await load_dictation_context(core, ctx, scope, service);
  // There is no recording id or key here: the whole audio comes with this one call, and nothing is
  // left open afterwards.
  auto samples = read_pcm(params);
  if (!samples) co_return reply_answer(bad_audio("That recording could not be read."));
  Body body = [service, context = std::move(context), samples = std::move(*samples), tidy] {
    return transcribe_task(samples, context, *service, tidy);
  };
  SpeechReply reply = co_await run_blocking(core->blocking, std::move(body));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_learn(CorePtr core, Ctx ctx, ReadParams params) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  auto before = params.need_text("before");
  if (!before) co_return fail(std::move(before.error()));
  auto after = params.need_text("after");
  if (!after) co_return fail(std::move(after.error()));
  // Text of nothing but spaces counts as missing. The trimming is for this test only; learn gets
  // both texts as they were sent.
  if (trim_space(*before).empty() || trim_space(*after).empty())
    co_return fail(RpcError::msg(ErrorCode::bad_request, "missing before / after"));
  SpeechReply reply = co_await learn(core, ctx, service, std::move(*before), std::move(*after));
  co_return reply_answer(std::move(reply));
}

Task<Result<Json>> speech_vocabulary(CorePtr core, Ctx ctx) {
  std::shared_ptr<SpeechService> service = core_speech_service(core);
  AccountSnapshot snapshot = account_snapshot(*core);
  std::string scope = vocabulary_scope(core, ctx);
  SpeechReply reply = co_await vocabulary_view(std::move(scope), std::move(snapshot), service);
  co_return reply_answer(std::move(reply));
}

// This method and the three after it differ only in the kind of edit they name; edit_vocabulary
// does the rest.
Task<Result<Json>> speech_team_words(CorePtr core, Ctx ctx, ReadParams params) {
  co_return co_await edit_vocabulary(std::move(core), std::move(ctx), "team-words", params);
}

Task<Result<Json>> speech_my_words(CorePtr core, Ctx ctx, ReadParams params) {
  co_return co_await edit_vocabulary(std::move(core), std::move(ctx), "my-words", params);
}

Task<Result<Json>> speech_promote(CorePtr core, Ctx ctx, ReadParams params) {
  co_return co_await edit_vocabulary(std::move(core), std::move(ctx), "promote", params);
}

Task<Result<Json>> speech_forget(CorePtr core, Ctx ctx, ReadParams params) {
  co_return co_await edit_vocabulary(std::move(core), std::move(ctx), "forget", params);
}

}  // namespace rz
