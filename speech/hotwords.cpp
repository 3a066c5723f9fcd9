/*
 * Turns vocabulary words into one hotword string: tokens of a table separated by spaces, words
 * separated by "/". The word lists are first merged by `dictation_words` or read from JSON;
 * `hotwords_text` then sends each word through `word_line`, which cleans and splits it and has
 * `encode_run` spell the non-CJK runs in tokens. The table's ids double as merge priorities, so
 * the result depends on the table given. No state is kept between calls.
 */
#include "speech/hotwords.h"

#include <unicode/uchar.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "speech/text.h"

namespace rz::speech {

// Each line is a token, a space and a decimal id; malformed lines are skipped, and a repeated
// token takes its last id.
TokenTable TokenTable::parse(std::string_view text) {
  TokenTable t;
  for (auto line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto space = line.rfind(' ');
    // Splitting at the last space lets a token contain spaces itself: "a b 7" gives token "a b"
    // with id 7.
    if (space == std::string_view::npos) continue;
    auto token = line.substr(0, space), id = line.substr(space + 1);
    if (token.empty() || id.empty()) continue;
    if (id.front() == '+') id.remove_prefix(1);
    if (id.empty()) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : id) {
      if (!is_ascii_digit(c)) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after every digit keeps `v` within 32 bits before the next multiplication, so the
      // 64-bit value cannot wrap however long the id is.
      if (v > 0xffffffffull) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    t.ids[std::string(token)] = static_cast<std::uint32_t>(v);
  }
  return t;
}

std::expected<TokenTable, std::string> TokenTable::load(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.filename().string());
  std::stringstream ss;
  ss << in.rdbuf();
  // Catches a failure during reading; an empty file is no error and gives an empty table.
  if (in.bad()) return std::unexpected("cannot read " + p.filename().string());
  return parse(ss.str());
}

// Starts from U+2581 plus one piece per code point and keeps joining the neighbours whose joined
// text has the lowest id, the leftmost on a tie. With "ab" as 3 and U+2581 "a" as 5, the run "ab"
// joins a and b first.
std::optional<std::vector<std::string>> encode_run(const TokenTable& table, std::string_view run) {
  std::vector<std::string> toks{"\xe2\x96\x81"};  // U+2581
  for (char32_t c : code_points(run)) toks.push_back(utf8_of(std::u32string(1, c)));
  while (toks.size() > 1) {
    std::size_t best = toks.size();
    std::uint32_t best_id = 0;
    for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
      if (const auto* id = table.find(toks[i] + toks[i + 1]);
          id && (best == toks.size() || *id < best_id)) {
        best = i;
        best_id = *id;
      }
    }
    if (best == toks.size()) break;
    toks[best] += toks[best + 1];
    toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  // Joined pieces are known to the table, but characters left single were never looked up.
  for (const auto& t : toks)
    if (!table.find(t)) return std::nullopt;
  return toks;
}

namespace {

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_letter(char32_t c) {
  return (c < 0x80 && is_ascii_alpha(static_cast<char>(c))) || (c >= 0xAA && is_alphabetic(c));
}

// The line of one word, or none when the word gives none.
std::optional<std::string> word_line(const TokenTable& table, std::string_view word) {
  // ASCII digits and most punctuation become spaces and so split the word: "GPT-4o" gives "GPT-"
  // and "o", of which only "GPT" survives the trimming and the length test below.
  std::u32string norm;
  for (char32_t c : code_points(word)) {
    if (c < 0x80 && (is_ascii_alpha(static_cast<char>(c)) || c == '-' || c == '\'')) {
      norm.push_back(c);
    } else if (c <= 0xA9) {
      norm.push_back(U' ');
    } else {
      norm.push_back(is_alphabetic(c) ? c : U' ');
    }
  }
  std::vector<std::u32string> pieces;
  std::u32string cur;
  auto end_piece = [&] {
    std::size_t a = 0, b = cur.size();
    while (a < b && (cur[a] == '-' || cur[a] == '\'')) ++a;
    while (b > a && (cur[b - 1] == '-' || cur[b - 1] == '\'')) --b;
    std::u32string p = cur.substr(a, b - a);
    cur.clear();
    if (p.empty() || (p.size() == 1 && !is_cjk(p[0]))) return;
    pieces.push_back(std::move(p));
  };
  for (char32_t c : norm) {
    if (is_unicode_space(c)) {
      end_piece();
    } else {
      cur.push_back(c);
    }
  }
  end_piece();
  std::size_t cjk = 0, letters = 0;
  for (const auto& p : pieces)
    for (char32_t c : p) {
      if (is_cjk(c)) {
        ++cjk;
      } else if (is_letter(c)) {
        ++letters;
      }
    }
  // The two counts are not added up: one CJK character with one letter is still too short.
  if (cjk < 2 && letters < 2) return std::nullopt;
  std::vector<std::string> tokens;
  for (const auto& p : pieces) {
    std::u32string run;
    // Encodes the pending non-CJK run. It must run before each CJK character is added, or the
    // tokens would leave their spoken order; one failed run drops the whole word.
    auto flush = [&]() -> bool {
      if (run.empty()) return true;
      auto t = encode_run(table, utf8_of(run));
      run.clear();
      if (!t) return false;
      tokens.insert(tokens.end(), t->begin(), t->end());
      return true;
    };
    for (char32_t c : p) {
      if (!is_cjk(c)) {
        run.push_back(c);
        continue;
      }
      if (!flush()) return std::nullopt;
      std::string one = utf8_of(std::u32string(1, c));
      if (!table.find(one)) return std::nullopt;
      tokens.push_back(one);
    }
    if (!flush()) return std::nullopt;
  }
  // At most 24 tokens are accepted; a longer word is dropped, not cut.
  if (tokens.empty() || tokens.size() >= 25) return std::nullopt;
  std::string line;
  for (const auto& t : tokens) {
    if (!line.empty()) line.push_back(' ');
    line += t;
  }
  return line;
}

}  // namespace

std::string hotwords_text(const TokenTable& table, const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& w : words) {
    if (lines.size() >= 200) break;
    auto line = word_line(table, w);
    // Duplicates are judged by the encoded line, so "GPT-4" and "GPT 5" count once. Rejected words
    // do not use up the limit of 200.
    if (!line || !seen.insert(*line).second) continue;
    lines.push_back(std::move(*line));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('/');
    out += lines[i];
  }
  return out;
}

// The first spelling met is kept, so team words win over own words, and those over the pairs'
// `meant` texts. The lower-cased, space-collapsed form serves only as the comparison key.
std::vector<std::string> dictation_words(const std::vector<std::string>& team,
                                         const std::vector<std::string>& own,
                                         const std::vector<Pair>& pairs) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  auto add = [&](std::string_view entry) {
    std::string trimmed(trim_space(entry));
    if (trimmed.empty()) return;
    std::u32string lower;
    for (char32_t c : code_points(collapse_spaces(trimmed)))
      lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    if (!keys.insert(utf8_of(lower)).second) return;
    out.push_back(std::move(trimmed));
  };
  for (const auto& w : team) add(w);
  for (const auto& w : own) add(w);
  for (const auto& p : pairs) add(p.meant);
  return out;
}

// Takes plain strings and objects with a string "word"; other elements are skipped, and a value
// that is no array gives an empty list.
std::vector<std::string> vocab_words_from_json(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      auto it = e.find("word");
      if (it != e.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
  }
  return out;
}

// `i` is the entry's index and must be below `n`, as the unsigned `n - i` would wrap beyond it.
// With `n` 3 the counts run 3, 2, 1.
std::optional<Pair> vocab_pair_from_json(const Json& e, std::size_t i, std::size_t n) {
  if (!e.is_object()) return std::nullopt;
  auto h = e.find("heard"), m = e.find("meant");
  if (h == e.end() || m == e.end() || !h->is_string() || !m->is_string()) return std::nullopt;
  // The site's order is kept through the count, the first ranking key of
  // the merge (`merge_vocabulary`); the site tells no time.
  return Pair{"p" + std::to_string(i), h->get<std::string>(), m->get<std::string>(), n - i, 0};
}

}  // namespace rz::speech
