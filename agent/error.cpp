/*
 * Turns an AgentError into display text and draws messages or text out of loosely shaped JSON. The
 * helpers test each member's type before reading it, so unexpected server data leads to an empty
 * result or a fallback instead of an exception.
 */
#include "agent/error.h"

#include <cmath>

#include "base/lang.h"

namespace rz::agent {

std::string AgentError::text() const {
  struct Visit {
    std::string operator()(const PortInUse& e) const {
      return "port " + std::to_string(e.port) + " is already in use";
    }
    std::string operator()(const Listen& e) const {
      return "cannot listen on 127.0.0.1:" + std::to_string(e.port) + ": " + e.cause;
    }
    std::string operator()(const CliNotFound&) const { return "Claude Code CLI not found"; }
    std::string operator()(const Spawn& e) const { return "cannot start claude: " + e.cause; }
    std::string operator()(const Cli& e) const { return e.message; }
    std::string operator()(const Http& e) const {
      return "HTTP " + std::to_string(e.status) + ": " + e.message;
    }
    std::string operator()(const Network& e) const { return "network error: " + e.cause; }
    std::string operator()(const InvalidResponse& e) const {
      return "invalid response: " + e.cause;
    }
    std::string operator()(const TimedOut&) const { return "timed out"; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const Config& e) const { return e.message; }
  };
  // Visit needs an overload for every alternative of Kind; a new one without its overload does not
  // compile.
  return std::visit(Visit{}, kind);
}

std::string json_text(const Json& value) {
  try {
    // This runs while another error is being described, so a failure to write must not replace
    // that error with an exception.
    return to_text(value);
  } catch (...) {
    return {};
  }
}

// The most specific text wins: error.message, then error as a string, then the top-level message,
// then the whole value. {"error":{"code":1},"message":"m"} gives "m", because an error object
// without a string message falls through.
std::string value_error_text(const Json& value) {
  if (value.is_object()) {
    auto err = value.find("error");
    if (err != value.end()) {
      if (err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) return m->get<std::string>();
      } else if (err->is_string()) {
        return err->get<std::string>();
      }
    }
    auto m = value.find("message");
    if (m != value.end() && m->is_string()) return m->get<std::string>();
    return json_text(value);
  }
  if (value.is_null()) return tr("未知错误", "Unknown error");
  if (value.is_string()) return value.get<std::string>();
  return json_text(value);
}

std::optional<std::string> text_block_text(const Json& block) {
  if (!block.is_object()) return std::nullopt;
  auto t = block.find("type");
  if (t == block.end() || !t->is_string() || *t != "text") return std::nullopt;
  return block_text(block);
}

std::optional<std::string> block_text(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto t = value.find("text");
  if (t == value.end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

Json cost_json(std::optional<double> cost) {
  // JSON has no way to write NaN or infinity, so those become null like an absent cost.
  if (cost && std::isfinite(*cost)) return *cost;
  return nullptr;
}

}  // namespace rz::agent
