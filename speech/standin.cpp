/*
 * Replaces the model set and the engine loader in a set-up with ones described by a JSON file, so
 * that the rest of the service runs as usual over scripted recognition. The file is read and
 * checked in full before a field of the set-up changes. The new loader keeps its own copy of the
 * answers, so each engine load begins again at the first one.
 */
#include "speech/standin.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "speech/records.h"

namespace rz::speech {

namespace {

class AnswerModel final : public OfflineModel {
 public:
  explicit AnswerModel(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string recognise(std::span<const float>, const std::string&) override {
    std::lock_guard lock(mutex_);
    // With answers a and b, successive calls give a, b, b, since next_ stops at the size; the
    // check for none must come first, because back() needs an element.
    if (answers_.empty()) return {};
    return next_ < answers_.size() ? answers_[next_++] : answers_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
};

// Never returns, so a caller may dereference what it checked on the very next line.
[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "ROZUZOVER_SPEECH_STANDIN: %s\n", why.c_str());
  std::abort();
}

}  // namespace

void apply_standin(SpeechSetup& setup) {
  auto path = allowed_env("ROZUZOVER_SPEECH_STANDIN");
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) refuse("the file does not open");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto j = parse_record_text(text);
  if (!j || !j->is_object() || !j->contains("manifest")) refuse("the file does not read");
  auto manifest = parse_manifest((*j)["manifest"].dump());
  if (!manifest) refuse(manifest.error());
  std::vector<std::string> answers;
  if (auto a = j->find("answers"); a != j->end() && a->is_array())
    for (const auto& e : *a)
      if (e.is_string()) answers.push_back(e.get<std::string>());
  if (auto r = j->find("runtime"); r != j->end() && r->is_string())
    sherpa::set_library_folder(r->get<std::string>());

  setup.settings.current = *manifest;
  setup.settings.previous.reset();
  setup.previous_store.reset();
  // The store holds its own manifest beside the one in the settings, so both must change together;
  // current_store must already exist here.
  setup.current_store->manifest = *manifest;
  setup.current_store->others.clear();
  const std::uint32_t limit = setup.settings.recording_limit;
  setup.engine_loader =
      [answers,
       limit](const fs::path& folder) -> std::expected<std::shared_ptr<SpeechEngine>, std::string> {
    auto vad = require_model_file(folder, std::string(kVadFile));
    if (!vad) return std::unexpected(SpeechEngineError::load(vad.error()).text());
    SpeechEngine::Parts p;
    p.zh_en = std::make_unique<AnswerModel>(answers);
    p.vad_model = vad->string();
    p.limit = limit;
    return SpeechEngine::from_parts(std::move(p));
  };
}

}  // namespace rz::speech
