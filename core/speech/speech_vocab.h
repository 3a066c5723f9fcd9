// The vocabulary a dictation is heard and tidied with: whose it is (the
// scope), the maker's site that keeps it for a signed-in account (read,
// changed, and sent learned pairs) with a five-minute cache of what it
// answered, the vocabulary file on this computer otherwise, and the
// licences of the speech models and libraries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/speech/speech_params.h"
#include "speech/speech_service.h"
#include "speech/vocab.h"

namespace rz {

// The current workspace's team id when it is a team workspace with an id
// of 1 to 64 ASCII letters, digits, "-" or "_"; else "personal".
std::string vocabulary_scope(const CorePtr& core, const Ctx& ctx);

struct AccountSnapshot {
  std::string site;
  std::optional<std::string> token;
};
AccountSnapshot account_snapshot(const Core& core);

// One request to the dictation endpoints of the site.
struct DictationReply {
  enum class Kind { ok, signed_out, refused, offline };
  Kind kind = Kind::offline;
  int status = 0;
  Json body;          // ok, refused: the body as JSON, null when it is not
  bool json = false;  // the body read as JSON
};
inline constexpr std::chrono::milliseconds kDictationTimeout{15'000};
Task<DictationReply> dictation_call(std::string method, std::string path, std::string base,
                                    std::string token, std::optional<Json> body,
                                    std::chrono::milliseconds limit = kDictationTimeout);
// "/api/dictation/" and the percent-encoded scope.
std::string dictation_path(std::string_view scope);

bool is_pair_id(std::string_view text);
std::optional<Json> team_word_entry(const Json& element);
Json pairs_for_upload(const std::vector<speech::LearnedPair>& pairs, std::size_t n);
SpeechReply team_words_error(const DictationReply& reply, std::string_view site);
SpeechReply vocabulary_local_view(const std::filesystem::path& file);
// A change of the vocabulary, as its method's parameters read.
struct VocabularyEdit {
  std::string kind;  // "team-words", "my-words", "promote" or "forget"
  // The new list of words, its elements that are no text left out; none
  // when absent or null.
  std::optional<std::vector<std::string>> words;
  Json version = 0;                    // the team words' version, as sent; 0 when absent
  std::optional<std::string> pair;     // forget: that pair; none: every pair
  std::optional<std::string> pair_id;  // promote: the learnt pair's word
  std::optional<std::string> word;     // promote: that word
};
// The edit of a method's parameters: `kind` with the members it declares.
VocabularyEdit vocabulary_edit_of(std::string kind, const ReadParams& params);
SpeechReply vocabulary_edit_local(const VocabularyEdit& edit, speech::SpeechService& service);
// Forgets the cached dictation vocabularies of the scope, of every account.
void drop_scope_context(speech::SpeechService& service, std::string_view scope);

Task<SpeechReply> vocabulary_view(std::string scope, AccountSnapshot snapshot,
                                  std::shared_ptr<speech::SpeechService> service);
Task<SpeechReply> vocabulary_edit(VocabularyEdit edit, std::string scope, AccountSnapshot snapshot,
                                  std::shared_ptr<speech::SpeechService> service);

// The team words, own words and learned pairs of the scope with the fast
// model, for speech.open and speech.transcribe; never fails.
Task<speech::TidyContext> load_dictation_context(CorePtr core, Ctx ctx, std::string scope,
                                                 std::shared_ptr<speech::SpeechService> service);
// The raw vocabulary of the site's prompt answer.
speech::SpeechService::CachedVocabulary prompt_vocabulary(const Json& answer);

// The licence list of speech.licenses.
Json speech_licenses();

}  // namespace rz
