/*
 * Reads and changes the words and learned pairs of a dictation, on the account's site while a
 * token is held, and in a file on this computer when there is none or the site answers 401. A
 * change that passes its checks drops the cached contexts of its scope and, when it went well, is
 * answered by reading the whole vocabulary again. A dictation itself takes a separate path: it
 * asks for the prompt form of the scope under a shorter time limit and keeps the raw answer in the
 * service, guarded by contexts_mutex. Changes of the file hold vocabulary_file_mutex from load to
 * save. No lock is held across a co_await.
 */
#include "core/speech/speech_vocab.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/addresses.h"
#include "core/account/cloud.h"
#include "core/account/maker_http.h"
#include "core/runtime/core.h"
#include "core/speech/speech_backends.h"
#include "core/workspace/scope.h"
#include "net/http.h"
#include "seal/primitives.h"
#include "speech/hotwords.h"
#include "speech/text.h"

namespace rz {

namespace {

using speech::SpeechService;

// Counts bytes, which for an id that passes are also its characters, since the loop lets only
// ASCII through. An accepted id holds no slash and no NUL, so it stays one path segment and cannot
// blur the cache key, where a NUL divides digest and scope.
bool scope_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(is_ascii_alnum(c) || c == '-' || c == '_')) return false;
  return true;
}

// Falls back to the whole site text when no host can be read from it, so a message still names
// something.
std::string site_host(std::string_view site) {
  auto host = net::url_host(std::string(site));
  return host ? *host : std::string(site);
}

// A code point above U+FFFF takes two UTF-16 units. The limit of 60 in clean_my_words is in these
// units: 60 Chinese characters of the basic plane fit, while 31 emoji of one code point each count
// 62 and do not.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (char32_t c : speech::code_points(text)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

// A JSON number written as a plain integer above zero.
bool whole_above_zero(const Json& v) {
  // The unsigned case comes first because an unsigned number also counts as an integer, and a very
  // large one read as int64 would turn negative. 200 passes; 0, -3, 200.0 and the text "200" do
  // not.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  return false;
}

SpeechReply io_error(std::string message) {
  return error_answer(500, ErrorCode::io, std::move(message));
}

// A file that is there but does not read is kept as it is: a change built
// on the empty vocabulary it reads as would wipe what it still holds.
std::string unreadable_text() {
  return tr("speech-vocabulary.json 读不出来，所以原样留着",
            "speech-vocabulary.json could not be read, so it was left as it is");
}
std::string words_not_saved(const std::string& why) {
  return tr("听写词汇没能保存：", "the dictation words could not be saved: ") + why;
}

// The first problem found in a word list. vocabulary_edit_local answers it with status 400 and
// this code and message.
struct WordListError {
  ErrorCode kind;
  std::string message;
};

// All or nothing: the result is the whole cleaned list in the order sent, or one error. {" Rust ",
// "", "rust"} becomes {"Rust"}: the first is trimmed, the blank is skipped, and the last has the
// same lower-case key as the first.
std::expected<std::vector<std::string>, WordListError> clean_my_words(
    const std::vector<std::string>& words) {
  std::vector<std::string> kept, keys;
  for (const std::string& e : words) {
    const std::string_view word = trim_space(e);
    for (char32_t c : speech::code_points(word)) {
      // Control characters and both the ASCII and the full-width comma are refused. The test runs
      // before the spaces are collapsed, so a tab or line break inside a word is reported and not
      // folded away.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U',' || c == U'\uFF0C')
        return std::unexpected(
            WordListError{ErrorCode::bad_word, "Put one word or phrase per line, without commas."});
    }
    std::string cleaned = speech::collapse_spaces(word);
    // A blank line is no error and does not count towards the 200.
    if (cleaned.empty()) continue;
    // Measured on the cleaned form, so spaces at the ends cost nothing: 60 units pass, 61 do not.
    // The message quotes only the start of the word to stay short.
    if (utf16_length(cleaned) > 60)
      return std::unexpected(WordListError{
          ErrorCode::word_too_long, "Keep each word under 61 characters: \"" +
                                        std::string(char_prefix(cleaned, 20)) + "…\" is longer."});
    // The lower-case key serves the comparison only; the list keeps the spelling that came first.
    std::string key = speech::unicode_lower(cleaned);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(cleaned));
  }
  // Counted after blanks and repeats are gone: 250 lines of which 60 are repeats leave 190 and
  // pass.
  if (kept.size() > 200)
    return std::unexpected(WordListError{ErrorCode::too_many_words, "Keep at most 200 words."});
  return kept;
}

}  // namespace

std::string vocabulary_scope(const CorePtr& core, const Ctx& ctx) {
  std::string scope = "personal";
  auto ws = current_workspace(core->spaces, ctx);
  // The id is copied into scope before the workspace is dropped, so the returned text does not
  // depend on it. An id of another form falls back to "personal" and raises no error.
  if (ws->team && ws->team_id && scope_id_ok(*ws->team_id)) scope = *ws->team_id;
  ws.drop();
  return scope;
}

// Site and token are taken once and by value, so a task that suspends goes on with the same
// account even when somebody signs in or out meanwhile. No token means the local file is used.
AccountSnapshot account_snapshot(const Core& core) {
  AccountSnapshot s;
  s.site = site_base_url();
  s.token = signed_in_token(core);
  return s;
}

// Callers append endpoint names such as "/prompt" or "/pairs" to this as they are, so whatever is
// appended must already be fit for a URL path.
std::string dictation_path(std::string_view scope) { return "/api/dictation/" + url_encode(scope); }

// Sorts each outcome into a kind and never fails itself. A 401 is signed_out, 200 to 299 is ok,
// and any other status, a 302 too, is refused. A 200 whose body is an HTML page is still ok, with
// json false and body null, so a caller that needs the content must test json as well.
Task<DictationReply> dictation_call(std::string method, std::string path, std::string base,
                                    std::string token, std::optional<Json> body,
                                    std::chrono::milliseconds limit) {
  MakerRequest request;
  request.method = std::move(method);
  request.url = base + path;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) request.json_body = to_text(*body);
  request.limit = limit;
  auto outcome = co_await maker_http_send(std::move(request));
  DictationReply r;
  // No response at all: the reply keeps its defaults, offline and status 0.
  if (!outcome) co_return r;
  r.status = outcome->status;
  // The body of a 401 is not read. Callers take this kind as a sign to use the local file.
  if (r.status == 401) {
    r.kind = DictationReply::Kind::signed_out;
    co_return r;
  }
  if (auto parsed = parse_json(outcome->body)) {
    r.body = std::move(*parsed);
    r.json = true;
  }
  r.kind =
      r.status >= 200 && r.status <= 299 ? DictationReply::Kind::ok : DictationReply::Kind::refused;
  co_return r;
}

// Checks the characters only, so an empty text passes; vocabulary_edit tests emptiness and length
// itself.
bool is_pair_id(std::string_view text) {
  for (char c : text)
    if (!(is_ascii_alnum(c) || c == '-' || c == '_')) return false;
  return true;
}

// Builds a new object from three known members, so anything else the site sends stays out of the
// view. The author is flattened to a name: {"word": "Rust", "addedBy": {"id": 1, "name": "Admin"}}
// becomes {"word": "Rust", "addedBy": "Admin"}. An element without a text "word" gives none, and
// the caller skips it.
std::optional<Json> team_word_entry(const Json& element) {
  const Json* word = member(element, "word");
  if (!word || !word->is_string()) return std::nullopt;
  Json entry = Json::object();
  entry["word"] = *word;
  if (const Json* by = member(element, "addedBy")) {
    if (const Json* name = member(*by, "name"); name && name->is_string()) entry["addedBy"] = *name;
  }
  if (const Json* at = member(element, "addedAt"); at && at->is_number()) entry["addedAt"] = *at;
  return entry;
}

// Takes the first n pairs in order, or all of them when there are fewer. With nothing to take it
// gives an empty array, not null.
Json pairs_for_upload(const std::vector<speech::LearnedPair>& pairs, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < pairs.size() && i < n; ++i)
    out.push_back(Json{{"heard", pairs[i].heard}, {"meant", pairs[i].meant}});
  return out;
}

// The site's codes of a refused vocabulary call that this program knows;
// no code, or any other, is `site`. The site's status goes along in the
// answer either way.
ErrorCode dictation_site_code(const Json* code) {
  struct Known {
    std::string_view site;
    ErrorCode code;
  };
  static constexpr Known kKnown[] = {
      {"bad_request", ErrorCode::bad_request},
      {"forbidden", ErrorCode::forbidden},
      {"not_found", ErrorCode::not_found},
      {"rate_limited", ErrorCode::rate_limited},
      {"version_conflict", ErrorCode::version_conflict},
  };
  // A code that is not text counts as no code.
  if (!code || !code->is_string()) return ErrorCode::site;
  for (const auto& k : kKnown) {
    if (k.site == code->get_ref<const std::string&>()) return k.code;
  }
  return ErrorCode::site;
}

// For replies of kind offline or refused. Offline has no status of its own and is answered as 502;
// a refusal keeps the site's status. The site's message wins over the texts by status, so a 500
// with an HTML body reads "<host> answered 500." under the code `site`.
SpeechReply team_words_error(const DictationReply& reply, std::string_view site) {
  const std::string host = site_host(site);
  if (reply.kind == DictationReply::Kind::offline)
    return error_answer(
        502, ErrorCode::offline,
        tr("现在连不上 " + host, "The Rivazeru site (" + host + ") cannot be reached right now."));
  const Json* code = member(reply.body, "error");
  const Json* message = member(reply.body, "message");
  std::string text;
  if (message && message->is_string()) {
    text = message->get<std::string>();
  } else if (reply.status == 403) {
    text = tr("只有团队的 Owner 和 Admin 能改团队的词",
              "Only the team's owners and admins change the team's words.");
  } else if (reply.status == 404) {
    text = tr("你已经不在这个团队里了", "That team is not one of yours any more.");
  } else if (reply.status == 429) {
    text = tr("改得太频繁了，请一分钟后再试", "Too many changes at once: try again in a minute.");
  } else {
    text = tr(host + " 返回 " + std::to_string(reply.status),
              host + " answered " + std::to_string(reply.status) + ".");
  }
  return error_answer(reply.status, dictation_site_code(code), std::move(text));
}

// The loaded copy is sorted, newest pair first, and pairs of equal time keep their order in the
// file. No lock is taken here, because vocabulary_edit_local calls this while it holds the file
// mutex.
SpeechReply vocabulary_local_view(const std::filesystem::path& file) {
  speech::LocalFile f = speech::load_vocabulary(file);
  std::stable_sort(
      f.pairs.begin(), f.pairs.end(),
      [](const speech::Pair& a, const speech::Pair& b) { return a.last_at > b.last_at; });
  Json pairs = Json::array();
  for (const auto& p : f.pairs) pairs.push_back(speech::vocab_pair_json(p));
  Json view = Json::object();
  // Null stands for no team at all; an empty array would be a team without words.
  view["team"] = nullptr;
  view["mine"] = f.words;
  view["pairs"] = std::move(pairs);
  view["canEdit"] = false;
  view["where"] = "local";
  return speech_ok(std::move(view));
}

VocabularyEdit vocabulary_edit_of(std::string kind, const ReadParams& params) {
  VocabularyEdit edit;
  edit.kind = std::move(kind);
  const bool words = edit.kind == "team-words" || edit.kind == "my-words";
  if (const Json* list = words ? params.value("words") : nullptr) {
    // Set before the elements are read, so a sent [] is an empty list that clears the words, while
    // an absent one stays none and is refused by vocabulary_edit. ["a", 3, "b"] gives "a" and "b".
    edit.words.emplace();
    for (const Json& w : *list) {
      if (w.is_string()) edit.words->push_back(w.get<std::string>());
    }
  }
  if (edit.kind == "team-words" && params.sent("version")) {
    // Sent as null, it goes to the site as null.
    const Json* version = params.value("version");
    edit.version = version ? *version : Json(nullptr);
  }
  if (edit.kind == "forget") edit.pair = params.text("pair");
  if (edit.kind == "promote") {
    edit.pair_id = params.text("pairId");
    edit.word = params.text("word");
  }
  return edit;
}

// Changes the file on this computer. Team words live on the site only, so both team kinds are
// refused before the file is touched.
SpeechReply vocabulary_edit_local(const VocabularyEdit& edit, SpeechService& service) {
  const auto& path = service.setup().vocabulary_file;
  const std::string& kind = edit.kind;
  if (kind == "team-words" || kind == "promote")
    return error_answer(403, ErrorCode::signed_out,
                        tr("登录 Rivazeru 账号后才能和团队共用词汇",
                           "Sign in to Rivazeru to share words with a team."));
  // Held until the return, so load, change and save are one step for everyone who takes this
  // mutex, and the view answered shows this very change.
  std::lock_guard file_lock(speech::vocabulary_file_mutex());
  if (kind == "forget") {
    auto loaded = speech::load_vocabulary_file(path);
    auto& pairs = loaded.file.pairs;
    // The size tells whether anything went. Forgetting an id that is not there writes nothing and
    // answers the view as it stands.
    const std::size_t had = pairs.size();
    if (edit.pair) {
      std::erase_if(pairs, [&](const speech::Pair& p) { return p.id == *edit.pair; });
    } else {
      pairs.clear();
    }
    if (pairs.size() != had) {
      if (loaded.read == speech::VocabRead::Unreadable) return io_error(unreadable_text());
      if (auto saved = speech::save_vocabulary(path, loaded.file); !saved)
        return io_error(saved.error());
    }
    return vocabulary_local_view(path);
  }
  // Only "my-words" gets here, and vocabulary_edit has already refused one without a list. The
  // words are checked before the file is loaded, so a bad list changes nothing.
  auto words = clean_my_words(edit.words.value_or(std::vector<std::string>{}));
  if (!words) return error_answer(400, words.error().kind, words.error().message);
  auto loaded = speech::load_vocabulary_file(path);
  if (loaded.read == speech::VocabRead::Unreadable)
    return io_error(words_not_saved(unreadable_text()));
  // Only the words are replaced; the learned pairs just loaded are saved back with them.
  loaded.file.words = std::move(*words);
  if (auto saved = speech::save_vocabulary(path, loaded.file); !saved)
    return io_error(words_not_saved(saved.error()));
  return vocabulary_local_view(path);
}

void drop_scope_context(SpeechService& service, std::string_view scope) {
  // A cache key ends in a NUL byte and the scope, after a digest that differs by account. Matching
  // the NUL too keeps scope "ab" from dropping the entries of "xab". It is built by count because
  // a literal "\0" would read as an empty text.
  std::string tail(1, '\0');
  tail += scope;
  std::lock_guard lock(service.contexts_mutex);
  std::erase_if(service.dictation_contexts,
                [&](const auto& entry) { return entry.first.ends_with(tail); });
}

// Gives the site's vocabulary in the shape the local view has, with the team's version and limits
// added. Only a missing token or a 401 leads to the local file; being offline or refused is
// answered as an error, so local words are not mistaken for the account's.
Task<SpeechReply> vocabulary_view(std::string scope, AccountSnapshot snapshot,
                                  std::shared_ptr<SpeechService> service) {
  if (!snapshot.token) co_return vocabulary_local_view(service->setup().vocabulary_file);
  DictationReply reply = co_await dictation_call("GET", dictation_path(scope), snapshot.site,
                                                 *snapshot.token, std::nullopt);
  if (reply.kind == DictationReply::Kind::signed_out)
    co_return vocabulary_local_view(service->setup().vocabulary_file);
  if (reply.kind != DictationReply::Kind::ok) co_return team_words_error(reply, snapshot.site);
  const Json& v = reply.body;
  const Json* team = member(v, "team");
  // A "team" that is null or of another type counts as no team, and each team member below then
  // takes its default.
  if (team && !team->is_object()) team = nullptr;
  const Json* mine = member(v, "mine");
  Json view = Json::object();
  if (!team) {
    view["team"] = nullptr;
  } else {
    Json words = Json::array();
    if (const Json* list = member(*team, "words"); list && list->is_array())
      for (const auto& e : *list)
        if (auto entry = team_word_entry(e)) words.push_back(std::move(*entry));
    view["team"] = std::move(words);
  }
  const Json* version = team ? member(*team, "version") : nullptr;
  view["teamVersion"] = version ? *version : Json(nullptr);
  const Json* can_edit = team ? member(*team, "canEdit") : nullptr;
  // Anything but the boolean true means no right to edit.
  view["canEdit"] = can_edit && can_edit->is_boolean() ? can_edit->get<bool>() : false;
  const Json* my_words = mine ? member(*mine, "words") : nullptr;
  view["mine"] = my_words ? *my_words : Json::array();
  const Json* my_pairs = mine ? member(*mine, "pairs") : nullptr;
  view["pairs"] = my_pairs ? *my_pairs : Json::array();
  view["where"] = "site";
  // A limit is passed on only when it is a whole number above zero. Otherwise the member is left
  // out, so a reader can tell an unknown limit from a limit of 0.
  if (const Json* m = team ? member(*team, "maxWords") : nullptr; m && whole_above_zero(*m))
    view["teamMaxWords"] = *m;
  if (const Json* m = mine ? member(*mine, "maxWords") : nullptr; m && whole_above_zero(*m))
    view["myMaxWords"] = *m;
  const Json* chars = team ? member(*team, "maxChars") : nullptr;
  // The team's own limit goes first and the top-level one stands in for it: a team maxChars of 0
  // beside a top-level 60 gives 60.
  if (!(chars && whole_above_zero(*chars))) chars = member(v, "maxChars");
  if (chars && whole_above_zero(*chars)) view["maxChars"] = *chars;
  co_return speech_ok(std::move(view));
}

Task<SpeechReply> vocabulary_edit(VocabularyEdit edit, std::string scope, AccountSnapshot snapshot,
                                  std::shared_ptr<SpeechService> service) {
  // A reference into the by-value parameter, which lives in the coroutine's frame, so it holds
  // across each co_await as long as edit is not moved from.
  const std::string& kind = edit.kind;
  // A word list is replaced only by a list that was sent: a call without
  // one (a misspelt member, say) would otherwise empty the list, here or
  // on the site, and leave nothing to undo it with.
  if ((kind == "my-words" || kind == "team-words") && !edit.words)
    co_return error_answer(400, ErrorCode::bad_request, "missing words");
  // Stays empty when the site took the change. An error set here is the final answer, while a 200
  // from the local edit still goes on to the view below.
  std::optional<SpeechReply> answer;
  if (!snapshot.token) {
    answer = vocabulary_edit_local(edit, *service);
  } else {
    const std::string p = dictation_path(scope);
    std::string method, path;
    Json body = Json::object();
    if (kind == "forget") {
      method = "DELETE";
      if (edit.pair) {
        const std::string& id = *edit.pair;
        // The id goes into the path unescaped, so it is checked first: a "/" or "?" in it would
        // address something else. An empty one is refused too, because the bare "/pairs" path
        // forgets every pair.
        if (id.empty() || id.size() > 64 || !is_pair_id(id))
          co_return error_answer(400, ErrorCode::bad_request, tr("没有这条对照", "No such pair."));
        path = p + "/pairs/" + id;
      } else {
        path = p + "/pairs";
      }
    } else if (kind == "promote") {
      method = "POST";
      path = p + "/team-words/promote";
      // When both are sent, the pair decides and the word is ignored.
      if (edit.pair_id) {
        body["pairId"] = *edit.pair_id;
      } else if (edit.word) {
        body["word"] = *edit.word;
      } else {
        co_return error_answer(400, ErrorCode::bad_request, tr("哪个词？", "Which word?"));
      }
    } else {
      // Only the two word lists are left here, and the test at the top makes sure edit.words is
      // set for them, so it can be dereferenced below.
      method = "PUT";
      path = p + (kind == "team-words" ? "/team-words" : "/my-words");
      // Elements that are no text are left out, as the local list leaves
      // them out: the site is sent words only.
      Json list = Json::array();
      for (const std::string& w : *edit.words) list.push_back(w);
      body["words"] = std::move(list);
      if (kind == "team-words") body["version"] = edit.version;
    }
    DictationReply reply =
        co_await dictation_call(method, path, snapshot.site, *snapshot.token, std::move(body));
    // The site no longer takes the token, so the same edit is tried on the local file; a team kind
    // ends as 403 signed_out there.
    if (reply.kind == DictationReply::Kind::signed_out) {
      answer = vocabulary_edit_local(edit, *service);
    } else if (reply.kind == DictationReply::Kind::refused && reply.status == 409) {
      // Built by hand because it also hands on the team as the site now has it, which lets the
      // caller show the newer words. The code is version_conflict whatever the site's body says.
      Json conflict = Json::object();
      conflict["error"] = ErrorCode::version_conflict;
      const Json* message = member(reply.body, "message");
      conflict["message"] =
          message ? *message
                  : Json(tr("别人刚改过团队的词，请刷新后再改",
                            "Someone else changed the team words: look again, then change them."));
      if (const Json* team = member(reply.body, "team")) conflict["team"] = *team;
      answer = SpeechReply{409, std::move(conflict)};
    } else if (reply.kind != DictationReply::Kind::ok) {
      answer = team_words_error(reply, snapshot.site);
    }
  }
  // Done after failures as well: a call that timed out may still have changed the site's words.
  // The early 400 answers skip it, since they sent nothing.
  drop_scope_context(*service, scope);
  if (answer && answer->status != 200) co_return std::move(*answer);
  // Uses the same snapshot as the edit, so the view comes from the same account.
  SpeechReply view = co_await vocabulary_view(std::move(scope), std::move(snapshot), service);
  co_return view;
}

// Reads leniently: an answer that is no object, or lacks a member, gives empty lists and no error.
// `stored` is left for the caller to set before caching.
speech::SpeechService::CachedVocabulary prompt_vocabulary(const Json& answer) {
  speech::SpeechService::CachedVocabulary raw;
  if (!answer.is_object()) return raw;
  if (const Json* t = member(answer, "teamWords"))
    raw.team_words = speech::vocab_words_from_json(*t);
  if (const Json* m = member(answer, "myWords")) raw.own_words = speech::vocab_words_from_json(*m);
  if (const Json* p = member(answer, "pairs"); p && p->is_array()) {
    // The index passed on is the position in the site's array, so skipped elements still count.
    for (std::size_t i = 0; i < p->size(); ++i)
      if (auto pair = speech::vocab_pair_from_json((*p)[i], i, p->size()))
        raw.pairs.push_back(std::move(*pair));
  }
  return raw;
}

namespace {

speech::TidyContext merged(const std::vector<std::string>& team,
                           const std::vector<std::string>& own, std::vector<speech::Pair> pairs,
                           std::shared_ptr<speech::FastModel> model) {
  auto terms = speech::merge_vocabulary(team, own, std::move(pairs));
  speech::TidyContext c;
  c.team_words = std::move(terms.team_words);
  c.own_words = std::move(terms.own_words);
  c.pairs = std::move(terms.pairs);
  c.model = std::move(model);
  return c;
}

// Copies out of the raw vocabulary, so a cached entry stays whole. The model is added at each call
// and not cached, so a changed model choice takes effect at once.
speech::TidyContext merged(const SpeechService::CachedVocabulary& raw,
                           std::shared_ptr<speech::FastModel> model) {
  return merged(raw.team_words, raw.own_words, raw.pairs, std::move(model));
}

}  // namespace

// Tries its sources in order: the local file without a token, a cached entry under five minutes
// old, the site, an older cached entry, and last an empty vocabulary. Each result carries the
// model, so a dictation can go on without any words.
Task<speech::TidyContext> load_dictation_context(CorePtr core, Ctx ctx, std::string scope,
                                                 std::shared_ptr<SpeechService> service) {
  std::shared_ptr<speech::FastModel> model = choose_fast_model(core, ctx, *service);
  AccountSnapshot snapshot = account_snapshot(*core);
  auto local = [&] {
    speech::LocalFile f = speech::load_vocabulary(service->setup().vocabulary_file);
    return merged({}, f.words, std::move(f.pairs), model);
  };
  if (!snapshot.token) co_return local();
  const std::string& token = *snapshot.token;
  // The key is the token's digest, a NUL and the scope, so accounts never share an entry and the
  // map does not hold the token. For "personal" it is 64 + 1 + 8 = 73 bytes long.
  auto digest = seal::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  std::string key = hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
  key += '\0';
  key += scope;
  {
    // The inner block ends the lock before the request below; held over the co_await it would
    // stall other dictations and might be released on another thread.
    std::lock_guard lock(service->contexts_mutex);
    auto it = service->dictation_contexts.find(key);
    if (it != service->dictation_contexts.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(service->setup().clock->now() -
                                                         it->second.stored)
                .count() <= 299)
      co_return merged(it->second, model);
  }
  // Limited to 4 seconds, not the usual 15, as a dictation waits for this answer.
  DictationReply reply =
      co_await dictation_call("GET", dictation_path(scope) + "/prompt", snapshot.site, token,
                              std::nullopt, std::chrono::milliseconds(4000));
  if (reply.kind == DictationReply::Kind::signed_out) co_return local();
  // An ok reply that is not JSON must not be cached, or an empty vocabulary would replace good
  // words for five minutes.
  if (reply.kind == DictationReply::Kind::ok && reply.json) {
    auto raw = prompt_vocabulary(reply.body);
    raw.stored = service->setup().clock->now();
    // Merged before raw is moved into the cache on the next step.
    speech::TidyContext c = merged(raw, model);
    {
      std::lock_guard lock(service->contexts_mutex);
      service->dictation_contexts[key] = std::move(raw);
    }
    co_return c;
  }
  // The site gave nothing usable, so an entry of any age is better than none. Its `stored` time is
  // not renewed, so the next dictation asks the site again.
  std::lock_guard lock(service->contexts_mutex);
  auto it = service->dictation_contexts.find(key);
  if (it != service->dictation_contexts.end()) co_return merged(it->second, model);
  co_return merged({}, {}, {}, model);
}

}  // namespace rz
