// The process logger: one spdlog logger named "rozuzover", its level taken
// from the environment variable ROZUZOVER_LOG and its colours from NO_COLOR
// and the kind of stream it writes to.
//
// The filter text is a comma-separated list of directives. A directive is a
// level (trace, debug, info, warn, error, off), or "module=level"; there is
// one logger for the whole program, so a module directive sets the level of
// everything. The last directive that can be read wins; one that cannot be
// read is skipped with a warning on standard error. Without the variable the
// level is warn, so only warnings and errors are written.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

inline constexpr const char* kLogFilterVariable = "ROZUZOVER_LOG";

struct LogFilter {
  spdlog::level::level_enum level = spdlog::level::warn;
  // The directives that could not be read, as written.
  std::vector<std::string> skipped;
};

LogFilter parse_log_filter(std::optional<std::string_view> text);

// The windowless host keeps standard output for its protocol, so it logs to
// standard error; the desktop window logs to standard output.
enum class LogStream { standard_output, standard_error };

// Installs the logger as spdlog's default. Colours are used only when the
// stream is a terminal and NO_COLOR is unset or empty.
void setup_logging(LogStream stream);

}  // namespace rz
