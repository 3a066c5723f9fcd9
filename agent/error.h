// The one error of the agent conversation code, and the small rules over
// JSON values that the Messages API client, the Claude Code event reader and
// the tool summaries share.
//
// Content blocks and messages stay generic JSON values throughout: the
// server's members must reach the next request unchanged, so nothing here
// turns them into fixed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace rz::agent {

// The variants keep their order: the index is the variant number.
struct AgentError {
  struct PortInUse {
    std::uint16_t port;
  };
  struct Listen {
    std::uint16_t port;
    std::string cause;
  };
  struct CliNotFound {};
  struct Spawn {
    std::string cause;
  };
  struct Cli {
    std::string message;
  };
  struct Http {
    std::uint16_t status;
    std::string message;
  };
  struct Network {
    std::string cause;
  };
  struct InvalidResponse {
    std::string cause;
  };
  struct TimedOut {};
  struct Cancelled {};
  struct Config {
    std::string message;
  };
  using Kind = std::variant<PortInUse, Listen, CliNotFound, Spawn, Cli, Http, Network,
                            InvalidResponse, TimedOut, Cancelled, Config>;
  Kind kind;

  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  // The display text; English whatever the language setting.
  std::string text() const;

  static AgentError cli_not_found() { return {CliNotFound{}}; }
  static AgentError spawn(std::string cause) { return {Spawn{std::move(cause)}}; }
  static AgentError cli(std::string message) { return {Cli{std::move(message)}}; }
  static AgentError http(std::uint16_t status, std::string message) {
    return {Http{status, std::move(message)}};
  }
  static AgentError network(std::string cause) { return {Network{std::move(cause)}}; }
  static AgentError invalid_response(std::string cause) {
    return {InvalidResponse{std::move(cause)}};
  }
  static AgentError timed_out() { return {TimedOut{}}; }
  static AgentError cancelled() { return {Cancelled{}}; }
  static AgentError config(std::string message) { return {Config{std::move(message)}}; }
};

// One line of text for a JSON value that describes an error.
std::string value_error_text(const Json& value);
// Compact JSON text, members in stored order; empty when writing fails.
std::string json_text(const Json& value);
// `text` of a block whose `type` is "text".
std::optional<std::string> text_block_text(const Json& block);
// `text` of any object that has a string one.
std::optional<std::string> block_text(const Json& value);
// The written form of a turn's cost: a finite number, else null.
Json cost_json(std::optional<double> cost);

}  // namespace rz::agent
