/*
 * Locates programs and the command-line tool, and reads, names and writes the tool's profile file.
 * Program lookups run over a tidied copy of PATH that is computed once per process. The profile
 * functions fit together: one gives the file's path, one reads what an update must keep, one picks
 * a space name no other workspace holds, and one replaces the file with a single rename. The
 * status record takes the same paths and reads the profile afresh on each call, and a profile it
 * cannot read or parse leaves members null or empty instead of failing the call.
 */
#include "core/agent/tool_paths.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <expected>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "agent/cli.h"
#include "base/error.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/mcp/addresses.h"
#include "core/runtime/core.h"
#include "core/runtime/version.h"
#include "seal/random.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty text counts as not set.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Paths go into JSON for the front end; a name that is not UTF-8 is shown
// with replacement characters rather than breaking the record.
Json path_json(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return utf8_lossy(p->native());
}

bool is_executable_file(const fs::path& p) {
  // stat follows links, so a link to a program counts as the program; any one of the three execute
  // bits is enough.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_whole_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// These four only build paths: nothing is created, and the result may name a file that does not
// exist.
fs::path tools_dir(const fs::path& data_dir) { return data_dir / "tools"; }
fs::path tools_bin_dir(const fs::path& data_dir) { return tools_dir(data_dir) / "bin"; }
fs::path private_jq_path(const fs::path& data_dir) { return tools_dir(data_dir) / "dl" / "jq"; }
fs::path venv_python_path(const fs::path& data_dir) {
  return tools_dir(data_dir) / "venv" / "bin" / "python";
}

// Keeps the first of equal entries, so the lookup order stays that of PATH: "/a::/b:/a" gives
// "/a:/b". A value that is not valid UTF-8 is dropped whole and gives the empty text, as no value
// does.
std::string compute_search_path(std::optional<std::string_view> path_value) {
  if (!path_value || !is_valid_utf8(*path_value)) return {};
  std::string out;
  // The views point into the caller's text, which outlives this set.
  std::set<std::string_view> seen;
  std::string_view rest = *path_value;
  for (;;) {
    const auto colon = rest.find(':');
    // Without a colon left, the count is npos and the entry is all of the rest.
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && seen.insert(entry).second) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// An empty entry in a PATH stands for the current folder; it is skipped here too, so no lookup
// depends on where the process runs.
std::vector<std::string> search_path_entries(std::string_view search_path) {
  std::vector<std::string> out;
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return out;
}

std::string search_path(const Core&) {
  // The PATH belongs to the process, not to one core: one computation for
  // the life of the process, and concurrent first users wait for it.
  static const std::string cached = [] {
    const char* v = std::getenv("PATH");
    return compute_search_path(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return cached;
}

std::optional<fs::path> find_on_search_path(const Core& core, std::string_view name) {
  // A name with a slash would be a path of its own and could lead out of the folder it is joined
  // to.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& entry : search_path_entries(search_path(core))) {
    fs::path candidate = fs::path(entry) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A file directly beside the program wins over one in "resources". Only existence is checked, not
// the execute bits; a folder of that name is passed over.
std::optional<fs::path> cli_tool_path_beside(const fs::path& program) {
  const fs::path dir = program.parent_path();
  for (const fs::path& candidate : {dir / kTlmFileName, dir / "resources" / kTlmFileName}) {
    std::error_code ec;
    auto st = fs::status(candidate, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> cli_tool_path() {
  std::error_code ec;
  // The link gives the running program's own file, whatever name or relative path it was started
  // by.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return cli_tool_path_beside(program);
}

// Both sides are resolved before they are compared, so a link in a PATH folder matches the tool it
// leads to. The answer is the path as PATH reaches it, not the resolved one.
std::optional<fs::path> cli_on_search_path(const Core& core) {
  auto tool = cli_tool_path();
  if (!tool) return std::nullopt;
  std::error_code ec;
  const fs::path want = fs::canonical(*tool, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : search_path_entries(search_path(core))) {
    fs::path joined = fs::path(entry) / kTlmFileName;
    // Each call sets ec anew, so an entry without the file does not spoil the ones after it.
    fs::path have = fs::canonical(joined, ec);
    if (!ec && have == want) return joined;
  }
  return std::nullopt;
}

std::optional<fs::path> cli_link_path() {
  auto home = agent::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "bin" / kTlmFileName;
}

std::optional<fs::path> cli_profile_path() {
  fs::path base;
  // A relative value is ignored as if unset, and the home folder's ".config" is used.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = agent::home_dir()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "rozuzover" / "tlm.json";
}

std::string mcp_address(const Core& core, const Workspace& ws) {
  // The port is read from the preferences on each call, so an address handed out earlier does not
  // follow a later change.
  const std::uint16_t port = core.prefs.copy().mcp_port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!ws.team) return base + "/mcp/personal";
  return base + "/mcp/t/" + team_address_segment(ws);
}

// A missing member becomes null, so each summary has all four keys; the status loop reads
// "workspaceId" through a const reference, which needs the key to be there.
Json profile_summary(std::string_view space, const Json& m) {
  Json out = Json::object();
  out["space"] = std::string(space);
  for (const char* key : {"name", "workspaceId", "url"}) {
    const Json* v = member(m, key);
    out[key] = v ? *v : Json(nullptr);
  }
  return out;
}

// A profile whose id is missing or not a text counts as bound elsewhere, so its name is never
// taken over for this workspace.
bool profile_bound_elsewhere(std::string_view workspace_id, const Json& m) {
  const Json* id = member(m, "workspaceId");
  return id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != workspace_id;
}

// Each run of other characters becomes one hyphen, with none at either end: "Data  Team!" gives
// "data-team". A name with nothing to keep gives "team".
std::string profile_base_name(std::string_view display_name, bool personal) {
  if (personal) return "personal";
  // Letters and digits of every script count, so the classes and the
  // lower case come from the UTF-8 C locale, never the process's own.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (std::size_t i = 0; i < display_name.size();) {
    const Utf8Step step = decode_utf8(display_name, i);
    i += step.length;
    char32_t cp = step.valid ? step.code_point : U'\uFFFD';
    bool keep;
    if (cp < 0x80) {
      keep = is_ascii_alnum(static_cast<char>(cp));
      cp = static_cast<char32_t>(ascii_lower(static_cast<char>(cp)));
    } else if (utf8 != static_cast<locale_t>(0)) {
      keep = ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    } else {
      // Without that locale, characters beyond ASCII act as separators.
      keep = false;
    }
    if (keep) {
      append_utf8(out, cp);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "team" : out;
}

// A workspace that already has a profile gets that profile's name back, so a repeated set-up
// updates it instead of adding another. Otherwise the base name is numbered from 2 until free:
// with "team" and "team-2" taken, the result is "team-3".
std::string profile_space_name(const Json& profiles, std::string_view workspace_id,
                               std::string_view base_name) {
  std::set<std::string> taken;
  if (profiles.is_object()) {
    for (const auto& [key, value] : profiles.items()) {
      if (!profile_bound_elsewhere(workspace_id, value)) return key;
      taken.insert(key);
    }
  }
  std::string name(base_name);
  for (int n = 2; taken.contains(name); ++n)
    name = std::string(base_name) + "-" + std::to_string(n);
  return name;
}

Result<Json> read_profile_for_update(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text && text.error() == ENOENT) return Json::object();
  if (!text) {
    // The file may hold the profiles of other workspaces: writing a new one
    // without them would lose them.
    const std::string path = utf8_lossy(file.native());
    const std::string cause = errno_text(text.error());
    return fail(RpcError::make(
        ErrorCode::internal,
        tr("读不了 " + path + "（" + cause +
               "）：里面可能有其他工作区的配置，所以没有改动它。请让它可读或把它移走，再重新设置。",
           "Couldn't read " + path + " (" + cause +
               "): it may hold the profiles of other workspaces, so it was left as it is. Make "
               "it readable or move it away, then set up again.")));
  }
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// In the same folder as the file, because a rename cannot cross file systems. The random part,
// twelve hex digits, keeps two writers from choosing the same name.
fs::path temporary_sibling(const fs::path& file) {
  std::uint8_t salt[6];
  seal::random_fill(salt, sizeof salt);
  return file.parent_path() / ("." + file.filename().string() + ".tmp-" +
                               hex_lower(std::span<const std::uint8_t>(salt, sizeof salt)));
}

// The order matters: the text is written and synced under a temporary name, and only then renamed
// over the target. A failure before the rename leaves the old profile whole, and the temporary
// file is removed.
Result<void> write_profile_file(const fs::path& file, const Json& profile) {
  // A profile kept elsewhere through a link (a dotfiles folder) stays
  // there: the rename replaces the file the link names, not the link.
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    target = fs::weakly_canonical(file, ec);
    if (ec) return fail(io_error_to_rpc(ec.message()));
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(io_error_to_rpc(ec.message()));

  // With the replace handler, text that is not UTF-8 is written with replacement characters; the
  // default handler would throw.
  const std::string text =
      profile.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const fs::path temp = temporary_sibling(target);
  // O_EXCL makes the open fail on a name that exists, so no other file or link is written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error_to_rpc(errno_text(errno)));
  // Takes the error as a value, since the close and the unlink may change errno before the message
  // is made.
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error_to_rpc(errno_text(e)));
  };
  // The mode does not depend on the umask: the file holds tokens.
  if (::fchmod(fd, 0600) != 0) return give_up(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text; the loop goes on with what is left.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO, or the loop might never end.
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the rename; otherwise a crash could leave the new name on a file whose content
  // never reached the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    // give_up is not used here: it would close the descriptor a second time, and the number may by
    // then belong to another file.
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(io_error_to_rpc(errno_text(e)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(io_error_to_rpc(errno_text(e)));
  }
  // The new name lasts through a crash only once the folder is on disk.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Json tlm_status_member(const CorePtr& core, const Ctx& ctx) {
  const auto tool = cli_tool_path();
  const auto linked = cli_on_search_path(*core);
  const auto config = cli_profile_path();

  // Stays null when the file is missing, unreadable or not JSON; the lookups below then find no
  // members.
  Json parsed = nullptr;
  bool regular_file = false;
  if (config) {
    std::error_code ec;
    regular_file = fs::is_regular_file(*config, ec);
    if (auto text = read_whole_file(*config)) {
      if (auto j = parse_json(*text)) parsed = std::move(*j);
    }
  }

  Json profiles = Json::array();
  const Json* listed = member(parsed, "profiles");
  if (listed && listed->is_object()) {
    for (const auto& [key, value] : listed->items())
      profiles.push_back(profile_summary(key, value));
  }
  const std::string ws_id = current_workspace_id(core->spaces, ctx);
  Json space = nullptr;
  // The first profile bound to the request's workspace gives the space; null means it has none.
  for (const auto& p : profiles) {
    if (p["workspaceId"].is_string() && p["workspaceId"] == ws_id) {
      space = p["space"];
      break;
    }
  }
  // An empty "profiles" object is not the same as none: it lists profiles, just not one for this
  // workspace.
  const bool no_profiles = listed == nullptr || listed->is_null();
  const Json* dflt = member(parsed, "space");

  Json out = Json::object();
  out["path"] = path_json(tool);
  out["onPath"] = linked.has_value();
  out["linkedAt"] = path_json(linked);
  // A file that lists profiles counts only if one is for this workspace; a file without the list
  // counts for whichever workspace asks. With only another workspace's profile in it, space is
  // null and no_profiles is false, so the answer is false.
  out["configured"] = config && regular_file && (!space.is_null() || no_profiles);
  out["configPath"] = path_json(config);
  out["version"] = std::string(kAppVersion);
  out["space"] = std::move(space);
  out["profiles"] = std::move(profiles);
  out["default"] = dflt ? *dflt : Json(nullptr);
  return out;
}

}  // namespace rz
