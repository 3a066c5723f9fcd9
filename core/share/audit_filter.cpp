// The audit filter as its declared members read it.
#include <string_view>

#include "core/runtime/params.h"
#include "core/share/share.h"

namespace rz {

Json audit_filter(const ReadParams& filter) {
  static constexpr std::string_view kTexts[] = {
      "member", "envId", "source", "result", "kind", "from", "to", "before", "beforeId", "text",
  };
  Json out = Json::object();
  for (std::string_view key : kTexts) {
    if (auto text = filter.text(key)) out[std::string(key)] = std::move(*text);
  }
  if (auto limit = filter.count("limit")) out["limit"] = *limit;
  return out;
}

}  // namespace rz
