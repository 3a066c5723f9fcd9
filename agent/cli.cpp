/*
 * Locates the claude executable, runs it for short questions under a time limit, and turns the
 * answers into a ClaudeStatus. find_claude_cli returns the first candidate that exists as a file,
 * going from cheap checks to a login shell. run_claude and shell_lookup race collect against a
 * timer; when the timer wins, collect is cancelled and the child it owns dies with it.
 * claude_cli_status needs the path first, then asks for version and sign-in side by side and keeps
 * whatever either one learned.
 */
#include "agent/cli.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "agent/summary.h"
#include "base/text.h"

namespace rz::agent {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset; an empty npm prefix, for instance, would otherwise become
  // the relative candidate "bin/claude".
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The words of a text split at Unicode white space.
std::optional<std::string> first_word(std::string_view text) {
  auto t = trim_space(text);
  std::size_t pos = 0;
  while (pos < t.size()) {
    // Steps by whole code points so that a multi-byte space also ends the word; invalid bytes
    // count as part of it. "1.2.3 (Claude Code)" gives "1.2.3". As the text is trimmed, pos stays
    // 0 only when nothing is left of it.
    auto step = decode_utf8(t, pos);
    if (step.valid && is_unicode_space(step.code_point)) break;
    pos += step.length;
  }
  if (pos == 0) return std::nullopt;
  return std::string(t.substr(0, pos));
}

// npm's global prefix without running npm: the configured one, else the
// default of a system-wide node.
std::vector<fs::path> npm_prefixes() {
  // The order is the search priority: environment, then ~/.npmrc, then the system folders.
  std::vector<fs::path> out;
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"})
    if (auto v = env_var(name)) out.emplace_back(*v);
  if (auto home = home_dir()) {
    std::ifstream rc(*home / ".npmrc");
    std::string line;
    // A missing or unreadable .npmrc makes the first getline fail, and the loop adds nothing.
    while (std::getline(rc, line)) {
      auto t = trim_ascii(line);
      if (t.starts_with("prefix")) {
        auto eq = t.find('=');
        // "prefix = ~/.npm-global" yields .npm-global under the home folder: the spaces around '='
        // are trimmed before the tilde is expanded.
        if (eq != std::string_view::npos) out.push_back(expand_home(trim_ascii(t.substr(eq + 1))));
      }
    }
  }
  out.emplace_back("/usr/local");
  out.emplace_back("/usr");
  return out;
}

Task<std::optional<std::string>> shell_lookup() {
  using namespace asio::experimental::awaitable_operators;
  auto shell = env_var("SHELL");
  if (!shell) co_return std::nullopt;
  Command cmd;
  cmd.program = *shell;
  // Login and interactive together make the shell read its startup files, where PATH changes and
  // aliases are usually set.
  cmd.args = std::vector<std::string>{"-lic", "command -v claude"};
  // Command::env is the child's entire environment, so it has to be filled in; here it is passed
  // on unfiltered, as the program being started is the user's shell.
  cmd.env = current_environment();
  cmd.pipe_stderr = false;
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::start(ex, cmd);
  if (!child) co_return std::nullopt;
  asio::steady_timer timer(ex, kShellLookupLimit);
  auto won = co_await (collect(std::move(*child)) || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. A shell that finishes in time has its output used whatever its exit
  // status, since find_claude_cli tests each line itself.
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won).out);
}

std::string strip_quotes(std::string_view t) {
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

Json claude_status_json(const ClaudeStatus& s) {
  Json j = Json::object();
  j["installed"] = s.installed;
  j["path"] = opt(s.path);
  j["version"] = opt(s.version);
  j["loggedIn"] = s.logged_in;
  j["account"] = opt(s.account);
  j["subscription"] = opt(s.subscription);
  j["authMethod"] = opt(s.auth_method);
  j["error"] = opt(s.error);
  return j;
}

std::optional<fs::path> home_dir() {
  if (auto h = env_var("HOME")) return fs::path(*h);
  return std::nullopt;
}

fs::path expand_home(std::string_view path) {
  // Only a tilde followed by a slash or backslash is expanded. "~" alone and "~name/x" come back
  // unchanged, as does every path when there is no home folder.
  if (path.size() > 1 && (path.starts_with("~/") || path.starts_with("~\\"))) {
    if (auto home = home_dir()) return *home / std::string(path.substr(2));
  }
  return fs::path(std::string(path));
}

bool is_file_path(const fs::path& path) {
  // The error_code overload makes a failed lookup return false rather than throw. Symbolic links
  // are followed, so a dangling one is no file.
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Task<std::expected<fs::path, AgentError>> find_claude_cli(std::optional<std::string> configured) {
  // A configured path that is not blank is final: if nothing is there the caller gets an error,
  // not some other installation found by searching. A blank one counts as not configured.
  if (configured) {
    auto t = trim_space(*configured);
    if (!t.empty()) {
      fs::path p = expand_home(t);
      std::error_code ec;
      fs::path candidate = fs::is_directory(p, ec) ? p / "claude" : p;
      if (is_file_path(candidate)) co_return candidate;
      co_return std::unexpected(AgentError::cli("claude not found at " + p.string()));
    }
  }
  // Candidates are gathered in order of preference and the first existing file wins, so a copy
  // under the home folder beats one on PATH.
  std::vector<fs::path> fixed;
  if (auto home = home_dir()) {
    fixed.push_back(*home / ".local/bin/claude");
    fixed.push_back(*home / ".claude/local/claude");
  }
  for (const auto& prefix : npm_prefixes()) fixed.push_back(prefix / "bin/claude");
  if (auto path = env_var("PATH")) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      auto dir = rest.substr(0, colon);
      if (!dir.empty()) fixed.push_back(fs::path(std::string(dir)) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& c : fixed)
    if (is_file_path(c)) co_return c;
  // Tried last, because starting the shell can take up to kShellLookupLimit.
  if (auto out = co_await shell_lookup()) {
    for (auto line : split_lines(utf8_lossy(*out))) {
      auto t = trim_space(line);
      if (t.empty()) continue;
      std::string candidate;
      if (t.starts_with("alias claude=") || t.starts_with("claude=")) {
        auto rest = t.substr(t.find('=') + 1);
        // From alias claude='/opt/c/claude --x' the quotes go first, then the first word is taken,
        // leaving /opt/c/claude without its option.
        auto word = first_word(strip_quotes(trim_space(rest)));
        if (!word) continue;
        candidate = *word;
      } else {
        candidate = std::string(t);
      }
      fs::path p = expand_home(candidate);
      // Startup files may print lines of their own, and a shell function is reported by its bare
      // name; demanding an absolute path to an existing file filters out both.
      if (p.is_absolute() && is_file_path(p)) co_return p;
    }
  }
  co_return std::unexpected(AgentError::cli_not_found());
}

Task<std::expected<ClaudeRun, AgentError>> run_claude(ClaudeCli cli, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  Command cmd = claude_command(cli);
  cmd.args = std::move(args);
  if (auto home = home_dir()) cmd.cwd = *home;
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::start(ex, cmd);
  if (!child)
    co_return std::unexpected(AgentError::spawn(cli.program.string() + ": " + child.error()));
  asio::steady_timer timer(ex, limit);
  auto won = co_await (collect(std::move(*child)) || timer.async_wait(asio::use_awaitable));
  if (won.index() == 1) co_return std::unexpected(AgentError::timed_out());
  auto& c = std::get<0>(won);
  // A non-zero exit is still a result, not an AgentError; callers that care must look at status.
  co_return ClaudeRun{c.status, std::move(c.out), std::move(c.err)};
}

Task<ClaudeStatus> claude_cli_status(std::optional<std::string> configured,
                                     std::optional<fs::path> config_dir) {
  using namespace asio::experimental::awaitable_operators;
  ClaudeStatus st;
  auto found = co_await find_claude_cli(std::move(configured));
  if (!found) {
    // A program that simply is not there is told by installed = false alone; a wrong configured
    // path also carries its message.
    if (!found.error().is<AgentError::CliNotFound>()) st.error = found.error().text();
    co_return st;
  }
  ClaudeCli cli{*found, config_dir};
  std::vector<std::string> version_args{"--version"};
  std::vector<std::string> auth_args{"auth", "status", "--json"};
  // Running both at once bounds the check by the longer limit, about 15 seconds instead of 25.
  // run_claude returns its failures as values, so one failing does not cancel the other.
  auto both = co_await (run_claude(cli, std::move(version_args), std::chrono::seconds(10)) &&
                        run_claude(cli, std::move(auth_args), std::chrono::seconds(15)));
  auto& version_run = std::get<0>(both);
  auto& auth_run = std::get<1>(both);
  st.installed = true;
  st.path = found->string();
  std::optional<AgentError> version_error, auth_error;
  if (!version_run) {
    version_error = version_run.error();
  } else {
    std::string out = utf8_lossy(version_run->out);
    if (auto w = first_word(out)) {
      st.version = *w;
    } else {
      version_error =
          AgentError::cli("unexpected `claude --version` output: " + std::string(trim_space(out)));
    }
  }
  if (!auth_run) {
    auth_error = auth_run.error();
  } else {
    std::string out = utf8_lossy(auth_run->out);
    // Anything printed ahead of the first brace, such as a notice, is skipped before parsing.
    auto brace = out.find('{');
    std::string_view json_part = brace == std::string::npos
                                     ? std::string_view()
                                     : trim_space(std::string_view(out).substr(brace));
    auto v = parse_json(json_part);
    if (!v) {
      const std::string err_text = utf8_lossy(auth_run->err);
      auto err = trim_space(err_text);
      // The program's own complaint on stderr explains more than its stdout, which serves only
      // when stderr is blank.
      std::string why = err.empty() ? std::string(trim_space(out)) : std::string(err);
      auth_error =
          AgentError::cli("cannot read `claude auth status --json`: " + ellipsize(why, 300));
    } else if (v->is_object()) {
      auto li = v->find("loggedIn");
      // Only a real JSON true counts; a missing member or the string "true" leaves the user signed
      // out.
      st.logged_in = li != v->end() && li->is_boolean() && li->get<bool>();
      auto s = [&](const char* key) -> std::optional<std::string> {
        auto it = v->find(key);
        if (it != v->end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
      };
      st.account = s("email");
      st.subscription = s("subscriptionType");
      st.auth_method = s("authMethod");
    }
  }
  // There is one error slot and the version failure takes it. The fields already filled stay, so a
  // status can hold an account and an error together.
  if (version_error) {
    st.error = version_error->text();
  } else if (auth_error) {
    st.error = auth_error->text();
  }
  co_return st;
}

std::optional<std::string> first_claude_auth_env_var(const std::vector<std::string>& names,
                                                     std::size_t& pos) {
  // pos is the caller's cursor and moves past the returned name, so calling again with it lists
  // the matches one by one. For {"HOME", "ANTHROPIC_X"} from 0 the first call returns the second
  // name and leaves pos at 2; the next returns none.
  while (pos < names.size()) {
    const auto& n = names[pos++];
    if (n.starts_with("ANTHROPIC_") || n == "CLAUDE_CODE_OAUTH_TOKEN") return n;
  }
  return std::nullopt;
}

}  // namespace rz::agent
