// Accepted links, the start's link argument and the scheme registration.
#include "desktop/window/deep_link.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>

#include "base/process.h"
#include "base/text.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// Decides which links of the program's scheme count, and registers the program as their handler.
// link_from_arguments looks only at the argument count and the scheme, while accepted_link checks
// the whole form of a link. Registration finds the running program, chooses the applications
// folder, builds the entry text, puts the file in place and then starts xdg-mime. A step that
// fails ends the registration with an error text, and the later steps do not run.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Quotes one argument of an Exec line: inside double quotes, the characters
// '"', '`', '$' and '\' take a backslash; then the whole value is written as
// a desktop-entry string, where a backslash is itself doubled, and '%' is
// doubled so that it is not read as a field code.
std::string exec_quote(std::string_view arg) {
  // Two passes in this order, since the second must also double the backslashes added by the
  // first. The path /a$b becomes "/a\$b" and then "/a\\$b"; a single backslash in the path ends up
  // as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

// Starts a program without a shell and has it reaped; a failure shows in
// the log only.
std::expected<void, std::string> start_program(std::vector<std::string> argv_text) {
  // Kept before the arguments are moved away. The exit callback holds its own copy, because it may
  // run after this function has returned.
  std::string name = argv_text.empty() ? std::string() : argv_text[0];
  ProcessSpec spec;
  spec.argv = std::move(argv_text);
  spec.search_path = true;
  spec.in = ChildStream::null;
  spec.out = ChildStream::null;
  spec.reap = true;
  spec.exited = [name](int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      spdlog::info("{} did not succeed (status {})", name, status);
    }
  };
  // Only a failure to start reaches the caller; a non-zero exit or a death by signal is seen
  // later, in the callback above.
  auto started = start_process(spec);
  if (!started) return std::unexpected("cannot start " + name + ": " + started.error().message());
  return {};
}

}  // namespace

std::optional<std::string> accepted_link(std::string_view text) {
  std::string_view link = trim_space(text);
  if (!link.starts_with(kLinkPrefix)) return std::nullopt;
  std::string_view path = link.substr(kLinkPrefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);

  constexpr std::string_view kList = "approvals";
  constexpr std::string_view kOne = "approval/";
  bool accepted = path == kList;
  // The path may have 10 to 73 characters: 9 for the prefix and 1 to 64 for the id. A bare
  // approval/ has already lost its slash and fails; approval/a/b fails because a slash is not an
  // id character.
  if (!accepted && path.size() >= kOne.size() + 1 && path.size() <= kOne.size() + 64 &&
      path.starts_with(kOne)) {
    accepted = true;
    for (char c : path.substr(kOne.size())) accepted = accepted && id_char(c);
  }
  if (!accepted) return std::nullopt;
  // The link keeps its query, fragment and closing slashes; only the space around it is gone.
  return std::string(link);
}

std::optional<std::string> link_from_arguments(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  const std::string& url = args[1];
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits and the three signs may only follow it. A path
    // such as /tmp/a:b therefore fails at once.
    if (!letter && (i == 0 || !other)) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (scheme != "rozuzover") return std::nullopt;
  return url;
}

std::optional<std::string> desktop_entry_text(const fs::path& program) {
  std::string path = program.string();
  for (char c : path) {
    // A newline would end the Exec line and let the rest of the path be read as further entry
    // lines. The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
    // the path would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  // The %u stands outside the quoted path so that the desktop reads it as the field code for one
  // URL; exec_quote would double its percent sign.
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Rozuzover\n"
      "Comment=Database client with an AI agent\n"
      "Exec=" +
      exec_quote(path) +
      " %u\n"
      "Icon=rozuzover\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/rozuzover;\n"
      "Categories=Development;Database;\n";
  return out;
}

std::expected<fs::path, std::string> applications_dir(const EnvLookup& env) {
  auto data_home = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over like an unset one, and HOME decides.
  if (data_home && !data_home->empty() && fs::path(*data_home).is_absolute()) {
    return fs::path(*data_home) / "applications";
  }
  auto home = env("HOME");
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / "applications";
  return std::unexpected("neither XDG_DATA_HOME nor HOME is set");
}

std::expected<fs::path, std::string> write_desktop_entry(const fs::path& dir,
                                                         const fs::path& program) {
  auto text = desktop_entry_text(program);
  if (!text) return std::unexpected("the program path cannot be written into a desktop entry");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  fs::path target = dir / kDesktopEntryName;
  std::random_device rd;
  // Placed in the target folder so that the rename stays within one directory and readers see
  // either the old entry or the new one. The random number makes it unlikely that two runs at once
  // share a name.
  fs::path tmp = dir / (".rozuzover.desktop." + std::to_string(rd()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.flush();
    // A failed open, write or flush each leaves the stream in a failed state, so one check covers
    // all three. The end of the block closes the file before the rename.
    if (!out) {
      fs::remove(tmp, ec);
      return std::unexpected("cannot write " + tmp.string());
    }
  }
  ::chmod(tmp.c_str(), 0644);
  fs::rename(tmp, target, ec);
  if (ec) {
    // A separate code, so that the cleanup does not overwrite the rename error reported below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("cannot replace " + target.string() + ": " + ec.message());
  }
  return target;
}

std::expected<void, std::string> register_url_scheme(const EnvLookup& env) {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program file: " + ec.message());
  auto dir = applications_dir(env);
  if (!dir) return std::unexpected(dir.error());
  // The entry has to be in place before xdg-mime starts, since the command refers to it only by
  // file name.
  auto written = write_desktop_entry(*dir, program);
  if (!written) return std::unexpected(written.error());
  return start_program(
      {"xdg-mime", "default", std::string(kDesktopEntryName), "x-scheme-handler/rozuzover"});
}

}  // namespace rz
