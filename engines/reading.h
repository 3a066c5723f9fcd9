// A call's reading of a Redis, MongoDB or Elasticsearch text: the split its
// classification came from and that classification, made once by the call
// (ops.h read_text) and handed to the run and the write estimate of the
// same call (RunOptions::engine_reading), which take it instead of reading
// the text again. Each engine folder derives the reading it keeps.
//
// A reading serves only the text, engine kind and caller's rules it was
// made for: given any other, the engine reads the text afresh, so a
// verdict made for one text can never pass another as a read.
#pragma once

#include <string>
#include <string_view>

#include "engines/model.h"
#include "engines/sql/classify.h"

namespace rz {

struct EngineReading {
  EngineReading(EngineKind kind, std::string text, Caller rules)
      : kind(kind), rules(rules), text(std::move(text)) {}
  EngineReading(const EngineReading&) = delete;
  EngineReading& operator=(const EngineReading&) = delete;
  virtual ~EngineReading() = default;

  bool reads(EngineKind k, std::string_view t, Caller c) const {
    return kind == k && rules == c && text == t;
  }

  const EngineKind kind;
  const Caller rules;
  const std::string text;
  sql::Classification classified;
};

// The reading `reading` as the engine's own kind of reading, when it is
// one of `text` on an engine of `kind` under `rules`; else null.
template <class Own>
const Own* reading_of(const std::shared_ptr<const EngineReading>& reading, EngineKind kind,
                      std::string_view text, Caller rules) {
  if (!reading || !reading->reads(kind, text, rules)) return nullptr;
  return dynamic_cast<const Own*>(reading.get());
}

}  // namespace rz
