// Setting up the process logger from the environment.
#include "desktop/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/json.h"
#include "base/text.h"

namespace rz {

namespace {

// Matches the whole word, ignoring ASCII case. An empty word gives nullopt too, which
// parse_log_filter relies on to reject a directive with no module name.
std::optional<spdlog::level::level_enum> level_named(std::string_view word) {
  const std::string w = to_ascii_lower(word);
  if (w == "trace") return spdlog::level::trace;
  if (w == "debug") return spdlog::level::debug;
  if (w == "info") return spdlog::level::info;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "error") return spdlog::level::err;
  if (w == "off") return spdlog::level::off;
  return std::nullopt;
}

}  // namespace

// For example, "info,db=debug,=trace,loud" sets info, then debug, and ends with level debug and
// "=trace" and "loud" in skipped. Empty directives, as in "info,,", are dropped without being
// reported.
LogFilter parse_log_filter(std::optional<std::string_view> text) {
  LogFilter out;
  // Text that is not valid UTF-8 counts as absent, like an unset variable.
  if (!text || !is_valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view directive = trim_ascii(rest.substr(0, comma));
    if (!directive.empty()) {
      std::string_view level_word = directive;
      // The first '=' splits, so "a=b=debug" leaves "b=debug" as the level word and is skipped.
      if (auto eq = directive.find('='); eq != std::string_view::npos) {
        level_word = directive.substr(eq + 1);
        if (trim_ascii(directive.substr(0, eq)).empty()) level_word = {};
      }
      if (auto level = level_named(trim_ascii(level_word))) {
        out.level = *level;
      } else {
        out.skipped.emplace_back(directive);
      }
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void setup_logging(LogStream stream) {
  const char* filter_text = std::getenv(kLogFilterVariable);
  LogFilter filter =
      parse_log_filter(filter_text ? std::optional<std::string_view>(filter_text) : std::nullopt);
  // Goes straight to stderr because the logger is not installed yet.
  for (const auto& d : filter.skipped) {
    std::fprintf(stderr, "warning: %s: skipped the directive \"%s\"\n", kLogFilterVariable,
                 d.c_str());
  }

  const char* no_color = std::getenv("NO_COLOR");
  const bool to_stdout = stream == LogStream::standard_output;
  const bool terminal = ::isatty(to_stdout ? STDOUT_FILENO : STDERR_FILENO) == 1;
  const bool colours = terminal && !(no_color && *no_color);
  // With automatic, spdlog still checks the terminal type itself and may leave colours off.
  const auto mode = colours ? spdlog::color_mode::automatic : spdlog::color_mode::never;

  std::shared_ptr<spdlog::logger> logger;
  if (to_stdout) {
    logger = std::make_shared<spdlog::logger>(
        "rozuzover", std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
  } else {
    logger = std::make_shared<spdlog::logger>(
        "rozuzover", std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
  }
  // Times are local and carry no zone offset. Only the level, between %^ and %$, is coloured; it
  // is padded to five characters but not cut, so "warning" runs wider.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
  logger->set_level(filter.level);
  // Warnings and errors reach the stream at once; a crash right after one
  // must not lose it.
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace rz
