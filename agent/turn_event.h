// What one agent turn produces, whichever engine runs it: token usage with
// its optional cost, and the turn events in the order they happen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace rz::agent {

struct Usage {
  std::optional<double> cost_usd;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The four counters of a usage object (each only when a non-negative
// integer, else 0); never a cost.
Usage read_usage(const Json& value);
// The four counters, then `cost_usd` only when there is a cost.
Json usage_json(const Usage& usage);

struct TurnEvent {
  struct SessionStarted {
    std::string session_id;
  };
  struct Text {
    std::string delta;
  };
  struct Thinking {
    std::string delta;
  };
  struct ToolStart {
    std::string id, name;
    Json input;
  };
  struct ToolEnd {
    std::string id, name, summary;
    Json output;
    std::uint64_t elapsed_ms = 0;
    bool ok = false;
  };
  struct Done {
    Usage usage;
    std::string stop_reason;
  };
  struct Error {
    std::string message;
  };
  using Kind = std::variant<SessionStarted, Text, Thinking, ToolStart, ToolEnd, Done, Error>;
  Kind kind;

  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  template <typename K>
  K* as() {
    return std::get_if<K>(&kind);
  }
};

}  // namespace rz::agent
