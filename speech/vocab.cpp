/*
 * Reads the vocabulary file as JSON into word and pair lists, writes it back through a temporary
 * file, and folds newly learned pairs into it. A load also tells a missing file from an unreadable
 * one, and recording depends on that: it starts afresh on the first and refuses to save over the
 * second. Recording holds the process-wide mutex from load to save, while the load and save
 * functions take no lock themselves. Merging works on memory alone and compares words by the same
 * lower-case form as recording.
 */
#include "speech/vocab.h"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "speech/records.h"
#include "speech/speech_service.h"

namespace rz::speech {

namespace fs = std::filesystem;

// Lowers with the root locale, so the result is the same under every system language; Turkish
// rules, for one, would turn "I" into a dotless i and break the matching.
std::string unicode_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool same_lower(const std::string& a, const std::string& b) {
  return unicode_lower(a) == unicode_lower(b);
}

// All or nothing: one malformed entry rejects the whole text, so a later save cannot write back a
// list with entries silently missing. An absent "words" or "pairs" key just leaves that list
// empty.
std::optional<LocalFile> parse_local(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto j = parse_record_text(text);
  if (!j || !j->is_object()) return std::nullopt;
  LocalFile f;
  if (auto w = j->find("words"); w != j->end()) {
    if (!w->is_array()) return std::nullopt;
    for (const auto& e : *w) {
      if (!e.is_string()) return std::nullopt;
      f.words.push_back(e.get<std::string>());
    }
  }
  if (auto p = j->find("pairs"); p != j->end()) {
    if (!p->is_array()) return std::nullopt;
    for (const auto& e : *p) {
      if (!e.is_object()) return std::nullopt;
      auto id = record_text(e, "id");
      auto heard = record_text(e, "heard");
      auto meant = record_text(e, "meant");
      auto count = record_u64(e, "count");
      auto last = record_u64(e, "lastAt");
      // These test presence, not value: a count of 0 or an empty string passes. A count above 32
      // bits rejects the file.
      if (!id || !heard || !meant || !count || !last || *count > 0xffffffffu) return std::nullopt;
      f.pairs.push_back(Pair{*id, *heard, *meant, *count, *last});
    }
  }
  return f;
}

}  // namespace

LoadedVocabulary load_vocabulary_file(const fs::path& path) {
  LoadedVocabulary out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // An error from the existence check counts as unreadable too; only a definite "not there" lets
    // a caller start a new file.
    out.read = fs::exists(path, ec) || ec ? VocabRead::Unreadable : VocabRead::Missing;
    return out;
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    out.read = VocabRead::Unreadable;
    return out;
  }
  auto f = parse_local(text);
  if (!f) {
    out.read = VocabRead::Unreadable;
    return out;
  }
  out.file = std::move(*f);
  out.read = VocabRead::Read;
  return out;
}

LocalFile load_vocabulary(const fs::path& path) { return load_vocabulary_file(path).file; }

Json vocab_pair_json(const Pair& pair) {
  return Json{{"id", pair.id},
              {"heard", pair.heard},
              {"meant", pair.meant},
              {"count", pair.count},
              {"lastAt", pair.last_at}};
}

std::string vocabulary_text(const LocalFile& file) {
  Json pairs = Json::array();
  for (const auto& p : file.pairs) pairs.push_back(vocab_pair_json(p));
  Json j{{"words", file.words}, {"pairs", std::move(pairs)}};
  return j.dump(2);
}

std::expected<void, std::string> save_vocabulary(const fs::path& path, const LocalFile& file) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // A sibling in the same folder, speech-vocabulary.tmp for speech-vocabulary.json, keeps the
  // rename within one file system, where it replaces the target in one step.
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  const std::string text = vocabulary_text(file);
  // Owned, so that every way out below closes it.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  std::size_t at = 0;
  while (at < text.size()) {
    // A write may take only part of the text, so the loop resumes at `at`. A result of 0 is
    // reported as EIO rather than retried forever.
    ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    at += static_cast<std::size_t>(n);
  }
  // Flush and close are both checked before the rename, so a late write error leaves the old file
  // in place.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::mutex& vocabulary_file_mutex() {
  static std::mutex m;
  return m;
}

std::string record_pairs(const fs::path& path, const std::vector<LearnedPair>& learned,
                         std::optional<std::uint64_t> now_ms) {
  // The mutex is not recursive: a caller that already holds it must not call this.
  std::lock_guard file_lock(vocabulary_file_mutex());
  auto loaded = load_vocabulary_file(path);
  if (learned.empty()) return "local";
  // A file that is there but does not read keeps what it holds.
  if (loaded.read == VocabRead::Unreadable) return "dropped";
  std::uint64_t now = 0;
  if (now_ms) {
    now = *now_ms;
  } else {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    now = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  auto& pairs = loaded.file.pairs;
  // Each pair meets the list as the earlier ones left it, so a new pair learned twice in one call
  // ends with a count of 2.
  for (const auto& l : learned) {
    // Learning the opposite of a stored pair cancels it: with "a" to "b" stored, "b" to "a" erases
    // that pair and adds nothing.
    auto reversed = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) {
      return same_lower(p.heard, l.meant) && same_lower(p.meant, l.heard);
    });
    if (reversed != pairs.end()) {
      pairs.erase(reversed);
      continue;
    }
    auto known = std::find_if(pairs.begin(), pairs.end(),
                              [&](const Pair& p) { return same_lower(p.heard, l.heard); });
    if (known != pairs.end()) {
      // A new meaning for a known heard form replaces the old one and starts again at 1, since the
      // old count backed another meaning.
      if (!same_lower(known->meant, l.meant)) {
        known->meant = l.meant;
        known->count = 1;
      } else {
        known->count += 1;
      }
      known->last_at = now;
      continue;
    }
    std::uint8_t id[6];
    random_bytes(id);
    pairs.push_back(
        Pair{hex_lower(std::span<const std::uint8_t>(id, 6)), l.heard, l.meant, 1, now});
  }
  // Sorting before the cut makes the longest unused pairs drop out: with 201 pairs, the one with
  // the oldest time goes.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.last_at > b.last_at; });
  if (pairs.size() > kMaxStoredPairs) pairs.resize(kMaxStoredPairs);
  return save_vocabulary(path, loaded.file) ? "local" : "dropped";
}

DictationTerms merge_vocabulary(const std::vector<std::string>& team,
                                const std::vector<std::string>& own, std::vector<Pair> pairs) {
  DictationTerms t;
  // One set serves both loops, so a team word "Kubernetes" keeps an own "kubernetes" out, and the
  // first spelling wins.
  std::set<std::string> keys;
  for (const auto& w : team)
    if (keys.insert(unicode_lower(w)).second) t.team_words.push_back(w);
  for (const auto& w : own)
    if (keys.insert(unicode_lower(w)).second) t.own_words.push_back(w);
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.last_at > b.last_at;
  });
  if (pairs.size() > kMaxDictationPairs) pairs.resize(kMaxDictationPairs);
  // The id, count and time have done their work in the sort and are left blank here.
  for (auto& p : pairs) t.pairs.push_back(Pair{{}, std::move(p.heard), std::move(p.meant), 0, 0});
  return t;
}

}  // namespace rz::speech
