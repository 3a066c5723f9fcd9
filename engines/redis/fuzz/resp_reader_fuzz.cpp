// Feeds arbitrary server bytes to the RESP reader in pieces whose sizes the
// first byte decides, and checks that every way of cutting the stream gives
// the same replies as reading it whole; every reply is also rendered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engines/redis/reply.h"
#include "engines/redis/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  rz::ReplyBudget budget;
  budget.remaining = 1 << 16;  // small, so that cut payloads are reached too
  budget.max_items = 1 + data[0] % 5;

  auto whole = rz::parse_resp_replies(bytes, budget);

  rz::RespReader reader(budget);
  std::vector<std::string> pieces_text;
  bool failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += piece) {
    std::string_view in = bytes.substr(at, piece);
    while (!in.empty()) {
      rz::RespReply reply;
      auto r = reader.feed(in, reply);
      if (!r) {
        failed = true;
        break;
      }
      if (!*r) break;
      pieces_text.push_back(rz::render_resp_reply(reply));
    }
  }
  if (whole) {
    if (failed || pieces_text.size() != whole->size()) std::abort();
    for (std::size_t i = 0; i < whole->size(); ++i) {
      if (rz::render_resp_reply((*whole)[i]) != pieces_text[i]) std::abort();
    }
  }
  return 0;
}
