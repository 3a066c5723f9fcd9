// Hotwords: the English recogniser's token table, the encoding of words
// into its tokens, the hotwords text of a recording, the dictation word
// list and the readers of the cloud vocabulary's word arrays.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace rz::speech {

struct TokenTable {
  std::unordered_map<std::string, std::uint32_t> ids;
  static std::expected<TokenTable, std::string> load(const std::filesystem::path& tokens_txt);
  static TokenTable parse(std::string_view text);
  const std::uint32_t* find(const std::string& token) const {
    auto it = ids.find(token);
    return it == ids.end() ? nullptr : &it->second;
  }
};

// The tokens of one run (no CJK ideograph, no white space), merged from
// "▁" and its characters; none when a token is not in the table.
std::optional<std::vector<std::string>> encode_run(const TokenTable& table, std::string_view run);

// Lines of tokens joined with "/": at most 200 lines, 1 to 24 tokens each,
// no line twice.
std::string hotwords_text(const TokenTable& table, const std::vector<std::string>& words);

// A vocabulary pair (heard, meant) as the cloud gives it.
struct Pair {
  std::string id;
  std::string heard;
  std::string meant;
  std::uint64_t count = 0;
  std::uint64_t last_at = 0;  // milliseconds since 1970
};

// Team words, own words, then the meant side of each pair: trimmed, empty
// ones skipped, one per lower-cased, space-collapsed form (the first).
std::vector<std::string> dictation_words(const std::vector<std::string>& team,
                                         const std::vector<std::string>& own,
                                         const std::vector<Pair>& pairs);

// Elements of "teamWords" and "myWords": strings, or objects with a string
// "word".
std::vector<std::string> vocab_words_from_json(const Json& array);
// Element i of n of "pairs": an object with string "heard" and "meant";
// its id is "p" and i, its count n - i and its time 0.
std::optional<Pair> vocab_pair_from_json(const Json& element, std::size_t i, std::size_t n);

}  // namespace rz::speech
