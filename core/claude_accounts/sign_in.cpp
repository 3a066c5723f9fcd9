// The sign-in console: a terminal window running the program's own
// interactive sign-in for one folder.
//
// The terminal gets the program and its arguments as separate arguments
// after its "run this" option, and the folder only as CLAUDE_CONFIG_DIR in
// its environment, so neither a folder recorded in the accounts file nor a
// program path from the preferences is ever read by a shell. The quoted
// line is only shown, for a person to paste when no terminal can be opened.
#include <unistd.h>

#include <cstdlib>

#include "agent/child.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"

namespace rz {

namespace {

constexpr const char* kTitle = "Claude sign-in";

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::optional<fs::path> find_terminal() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) {
    std::string_view rest = path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
          return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

SignInConsole sign_in_console(const fs::path& program, const std::optional<fs::path>& dir,
                              const std::optional<fs::path>& terminal) {
  SignInConsole out;
  out.shown = (dir ? "CLAUDE_CONFIG_DIR=" + shell_quote(path_text(*dir)) + " " : std::string()) +
              shell_quote(path_text(program)) + " auth login";
  if (!terminal) return out;
  out.command = agent::claude_command(agent::ClaudeCli{program, dir});
  out.command.program = *terminal;
  out.command.pipe_stdout = false;
  out.command.pipe_stderr = false;
  const std::string name = terminal->filename().string();
  std::vector<std::string> args;
  if (name == "gnome-terminal") {
    args = {std::string("--title=") + kTitle, "--"};
  } else if (name == "konsole") {
    args = {"-p", std::string("tabtitle=") + kTitle, "-e"};
  } else {  // x-terminal-emulator and xterm take -T and -e
    args = {"-T", kTitle, "-e"};
  }
  args.push_back(program.string());
  args.push_back("auth");
  args.push_back("login");
  out.command.args = std::move(args);
  if (auto home = home_dir()) out.command.cwd = *home;
  return out;
}

}  // namespace rz
