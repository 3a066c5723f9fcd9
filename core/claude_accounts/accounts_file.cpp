// The accounts file, the folder names and the folder preparation.
#include "core/claude_accounts/accounts_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "agent/cli.h"
#include "base/error.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"

namespace rz {

namespace {

constexpr std::string_view kDirPrefix = ".claude-";

// A null member counts as missing, so the writers below fill in a default in both cases.
bool absent_or_null(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return !v || v->is_null();
}

// Absolute in either form the file may have been written with: a POSIX
// path, or a drive with a root, a UNC or a device path.
bool absolute_path_text(std::string_view p) {
  // A drive needs its root: "C:\x" passes, while "C:x" and a bare "C:" do not.
  if (p.starts_with('/')) return true;
  if (p.starts_with("\\\\")) return true;
  return p.size() >= 3 && is_ascii_alpha(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// The comparison goes by path components without touching the disk: "/a//b" equals "/a/b", but a
// link and its target count as two folders.
bool path_taken(const fs::path& candidate, const std::vector<fs::path>& taken) {
  for (const auto& t : taken)
    if (t == candidate) return true;
  return false;
}

// The first candidate carries no number, so base "acme" gives ".claude-acme" for n = 1 and
// ".claude-acme-2" for n = 2.
fs::path numbered(const fs::path& home, std::string_view base, unsigned n) {
  std::string name(kDirPrefix);
  name += base;
  if (n > 1) name += "-" + std::to_string(n);
  return home / name;
}

// Names the temporary file of a save, so that two saves do not write to the same one.
std::string random_hex32() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // These two lines set the version and variant bits of a random (version 4) UUID. A byte 0xff
  // becomes 0x4f here and 0xbf in the next line, so the 13th digit is always 4 and the 17th is one
  // of 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = agent::home_dir()) return h;
  // The password database answers only when the agent's own lookup has no home. The entry belongs
  // to the C library and may be overwritten by a later call, so its text is copied into a path at
  // once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path claude_accounts_path(const fs::path& home) {
  return home / ".rivazeru" / "claude-accounts.json";
}

fs::path usual_claude_dir(const fs::path& home) { return home / ".claude"; }

// JSON text has to be UTF-8 while a path may hold any bytes. Bytes that are not UTF-8 are
// replaced, so for such a path the result is not a way back to the folder.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string unreadable_registry_text(const fs::path& home) {
  return path_text(claude_accounts_path(home)) + " isn't a registry this app can read";
}

// The least document the writers can work on: "teams" is already an object, as it also is in every
// document read_registry_text accepts.
Json default_claude_accounts() {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["teams"] = Json::object();
  return doc;
}

namespace {

// The registry read from an open file (the whole text checked as it is).
std::optional<Json> read_registry_text(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrived; that is no failure, and the read
      // is repeated.
      if (errno == EINTR) continue;
      return std::nullopt;  // a folder in its place reads as EISDIR
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  std::optional<Json> doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // The shape is checked here once so that later code can add to it without destroying anything:
  // "teams" and "personal" must be objects and their "accounts" arrays, with null passing as
  // missing. One wrong container refuses the whole file, because a later save would otherwise
  // replace what it held.
  if (const Json* teams = member(*doc, "teams"); teams && !teams->is_null()) {
    if (!teams->is_object()) return std::nullopt;
    for (const auto& [id, entry] : teams->items()) {
      // A team entry that is no object does not refuse the file; the readers skip it, and the
      // writers put an object in its place when they need that team.
      if (!entry.is_object()) continue;
      if (const Json* acc = member(entry, "accounts"); acc && !acc->is_null() && !acc->is_array())
        return std::nullopt;
    }
  }
  if (const Json* personal = member(*doc, "personal"); personal && !personal->is_null()) {
    if (!personal->is_object()) return std::nullopt;
    if (const Json* acc = member(*personal, "accounts"); acc && !acc->is_null() && !acc->is_array())
      return std::nullopt;
  }
  // From here on callers may index doc["teams"] as an object without checking it.
  if (absent_or_null(*doc, "teams")) (*doc)["teams"] = Json::object();
  return doc;
}

// The registry as last read, with the file it was read from as it was
// then: another program may change the file at any time, so each read
// compares the file's identity (device, inode, size, change and
// modification times) and reads it again on any difference.
struct RegistryCopy {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // Empty for a file whose text was refused, so a broken registry is not parsed again on every
  // call until it changes.
  std::optional<Json> doc;
};

// Size and modification time alone would miss a rewrite of equal length whose time was set back;
// the change time and the inode catch it.
bool same_file(const RegistryCopy& c, const std::string& file, const struct stat& st) {
  return c.file == file && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Guards registry_copy. It is held only to compare, copy or replace, not while the file is read,
// so two threads may both read the file and the later one's copy stays.
std::mutex registry_lock;
// One copy only: a read for another home folder replaces it.
std::optional<RegistryCopy> registry_copy;

}  // namespace

// Tells a missing file from one that cannot be read. Missing gives the default document, which may
// be filled and saved; nullopt means something is there that must not be overwritten, so the
// writers save nothing after it.
std::optional<Json> read_claude_accounts(const fs::path& home) {
  const fs::path file = claude_accounts_path(home);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return default_claude_accounts();
    return std::nullopt;
  }
  struct stat st {};
  // The identity is taken from the open descriptor, not from the path, so it belongs to the very
  // file being read even if another program renames a new one into place meanwhile. It is also
  // taken before the read: a change made during the read leaves an older stamp in the copy, and
  // the next call reads again.
  const bool known = ::fstat(fd, &st) == 0;
  if (known) {
    std::lock_guard l(registry_lock);
    if (registry_copy && same_file(*registry_copy, file.native(), st)) {
      ::close(fd);
      // The document is copied out while the lock is still held, so the caller may change its own
      // without touching the shared one.
      return registry_copy->doc;
    }
  }
  auto doc = read_registry_text(fd);
  ::close(fd);
  if (known) {
    std::lock_guard l(registry_lock);
    registry_copy =
        RegistryCopy{file.native(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, doc};
  }
  return doc;
}

// Gives the same identity that same_file compares, without opening the file. A missing file is an
// answer of its own, with `exists` left as it was made; nullopt is kept for a stat that failed for
// another reason.
std::optional<AccountsFileStamp> claude_accounts_stamp(const fs::path& home) {
  const fs::path file = claude_accounts_path(home);
  struct stat st {};
  AccountsFileStamp out;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return std::nullopt;
  }
  out.exists = true;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_s = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.ctime_s = st.st_ctim.tv_sec;
  out.ctime_ns = st.st_ctim.tv_nsec;
  return out;
}

// For lookups only. An unreadable file looks like an empty registry here, so saving a document
// that came from this call would wipe the real one.
Json claude_accounts_or_default(const fs::path& home) {
  if (auto doc = read_claude_accounts(home)) return std::move(*doc);
  return default_claude_accounts();
}

// Replaces the file as a whole: the text goes to a temporary file in the same folder, is flushed
// to disk and then renamed over the target. A reader sees the old registry or the new one, not
// half of either, and a failure on the way leaves the old one in place.
std::expected<void, std::string> claude_accounts_save(const fs::path& home, const Json& doc) {
  const fs::path target = claude_accounts_path(home);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string text;
  // The text is made before any file is opened, so a document that cannot be written out costs
  // nothing but the error.
  try {
    text = doc.dump(2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The temporary file has to lie beside the target, because a rename cannot cross file systems.
  const fs::path tmp =
      target.parent_path() /
      ("claude-accounts.json." + std::to_string(::getpid()) + "." + random_hex32() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The error number is passed in by value, since unlink may change errno before the text is made.
  auto give_up = [&](int e) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return give_up(e);
    }
    // A write may take only part of the text; the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  // Without the flush, a crash soon after the rename could leave the new name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return give_up(e);
  }
  if (::close(fd) != 0) return give_up(errno);
  // The renamed file has its own inode and times, which is why the kept copy needs no clearing:
  // the next read finds it stale.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
  return {};
}

// Without a team the personal list is read. A missing scope or list gives no accounts, and an
// entry that cannot be used is passed over, so one bad entry does not hide the others.
std::vector<FileAccount> scope_file_accounts(const Json& doc,
                                             const std::optional<std::string>& team) {
  std::vector<FileAccount> out;
  const Json* holder = nullptr;
  if (team) {
    const Json* teams = member(doc, "teams");
    holder = teams ? member(*teams, *team) : nullptr;
  } else {
    holder = member(doc, "personal");
  }
  const Json* list = holder ? member(*holder, "accounts") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    auto id = text_member(e, "id");
    auto dir = text_member(e, "configDir");
    if (!id || id->empty() || !dir || dir->empty() || !absolute_path_text(*dir)) continue;
    bool seen = false;
    // The first entry with an id wins; a later one with the same id is dropped, as an id has to
    // name one folder.
    for (const auto& f : out) seen = seen || f.id == *id;
    if (seen) continue;
    std::string label;
    if (auto l = text_member(e, "label")) label = std::string(trim_space(*l));
    // A missing or blank label falls back to the id, so the label is not empty.
    out.push_back(FileAccount{*id, label.empty() ? *id : label, fs::path(*dir)});
  }
  return out;
}

// Looser than scope_file_accounts: any text passes as id and folder, even an empty one, and a
// missing label stays empty instead of becoming the id.
std::optional<FileAccount> ws_kv_account_entry(const Json& element) {
  auto id = text_member(element, "id");
  auto dir = text_member(element, "configDir");
  if (!id || !dir) return std::nullopt;
  return FileAccount{*id, text_member(element, "label").value_or(""), fs::path(*dir)};
}

// Collects the folders a new account must not get. Relative folders and those under a repeated id
// are included too, although scope_file_accounts leaves such entries out: their names are still in
// use in the file.
std::vector<fs::path> all_config_dirs(const Json& doc) {
  std::vector<fs::path> out;
  auto add_list = [&](const Json& holder) {
    const Json* list = member(holder, "accounts");
    if (!list || !list->is_array()) return;
    for (const auto& e : *list)
      if (auto d = text_member(e, "configDir"); d && !d->empty()) out.emplace_back(*d);
  };
  if (const Json* p = member(doc, "personal")) add_list(*p);
  if (const Json* teams = member(doc, "teams"); teams && teams->is_object()) {
    for (const auto& [id, entry] : teams->items()) {
      if (!entry.is_object()) continue;
      // A team has a folder for its own login besides those of its added accounts.
      if (auto d = text_member(entry, "configDir"); d && !d->empty()) out.emplace_back(*d);
      add_list(entry);
    }
  }
  return out;
}

std::vector<std::string> all_account_ids(const Json& doc) {
  std::vector<std::string> out;
  auto add_list = [&](const Json& holder) {
    const Json* list = member(holder, "accounts");
    if (!list || !list->is_array()) return;
    for (const auto& e : *list)
      if (auto id = text_member(e, "id")) out.push_back(*id);
  };
  if (const Json* p = member(doc, "personal")) add_list(*p);
  if (const Json* teams = member(doc, "teams"); teams && teams->is_object())
    for (const auto& [id, entry] : teams->items())
      if (entry.is_object()) add_list(entry);
  return out;
}

// The counterpart of all_config_dirs and all_account_ids for workspaces whose accounts are kept in
// the store instead of the file.
WsReserved ws_reserved_accounts(const Core& core) {
  WsReserved out;
  auto rows = kv_rows_with_prefixes(*core.store, {"claude_ws_dir:", "claude_ws_accounts:"});
  if (!rows) return out;
  for (const auto& [k, v] : *rows) {
    // Under this prefix the value is one folder as plain text; under the other it is a list of
    // account entries.
    if (k.starts_with("claude_ws_dir:")) {
      if (auto dir = kv_decode<std::string>(v)) out.dirs.emplace_back(*dir);
      continue;
    }
    auto list = kv_decode<Json>(v);
    if (!list || !list->is_array()) continue;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      if (auto id = text_member(e, "id")) out.ids.push_back(*id);
      if (auto d = text_member(e, "configDir")) out.dirs.emplace_back(*d);
    }
  }
  return out;
}

// Turns a name into lower-case ASCII letters and digits, with one dash for each run of anything
// else: "Acme  Data!" gives "acme-data". A name without any ASCII letter or digit, such as one
// written wholly in Chinese, gives the fallback.
std::string folder_slug(std::string_view text, std::string_view fallback) {
  std::string out;
  auto other = [&] {
    // No dash is put at the start or after another dash, so only the end needs trimming later.
    if (!out.empty() && out.back() != '-') out += '-';
  };
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = decode_utf8(text, i);
    i += step.length;
    char32_t cp = step.valid ? step.code_point : 0xFFFD;
    // Full lowercasing only reaches ASCII from these two: the Kelvin sign
    // becomes k, and the dotted capital I becomes i and a combining dot.
    if (cp == 0x212A) cp = 'k';
    // The combining dot counts as another character and adds a dash, so "İstanbul" becomes
    // "i-stanbul".
    if (cp == 0x0130) {
      out += 'i';
      other();
      continue;
    }
    if (cp < 0x80 && is_ascii_alnum(static_cast<char>(cp))) {
      out += ascii_lower(static_cast<char>(cp));
    } else {
      other();
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Only ASCII is left, so cutting by bytes splits no character. The cut can fall right behind a
  // dash, which is why dashes are trimmed once more after it.
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

// Looks at the given list only, not at the disk, so a folder that exists but is not listed can be
// chosen. The loop ends because the list is finite.
fs::path unique_config_dir(const fs::path& home, std::string_view base,
                           const std::vector<fs::path>& taken) {
  for (unsigned n = 1;; ++n) {
    fs::path c = numbered(home, base, n);
    if (!path_taken(c, taken)) return c;
  }
}

// Stricter than unique_config_dir: nothing may exist under the name either, so a newly added
// account does not start in a folder with someone else's contents.
fs::path free_account_folder(const fs::path& home, std::string_view base,
                             const std::vector<fs::path>& taken) {
  for (unsigned n = 1;; ++n) {
    fs::path c = numbered(home, base, n);
    if (path_taken(c, taken)) continue;
    std::error_code ec;
    // The link itself is looked at, so a dangling link also makes the name count as used.
    if (fs::symlink_status(c, ec).type() != fs::file_type::not_found) continue;
    return c;
  }
}

// Gives the folder of a team's own login and records it on first use. A recorded folder is kept
// for good, even when the team is renamed, because the sign-in lives in it.
std::expected<fs::path, std::string> team_config_dir_entry(const fs::path& home,
                                                           const std::string& team_id,
                                                           const std::string& name,
                                                           const std::optional<std::string>& slug) {
  std::optional<Json> read = read_claude_accounts(home);
  const bool readable = read.has_value();
  Json doc = readable ? std::move(*read) : default_claude_accounts();
  Json& teams = doc["teams"];
  const Json* entry = member(teams, team_id);
  if (entry) {
    if (auto dir = text_member(*entry, "configDir"); dir && !dir->empty()) {
      // Only the shown name follows a rename. A failed save is just logged, since the folder is
      // known either way.
      if (readable && text_member(*entry, "name") != name) {
        teams[team_id]["name"] = name;
        if (auto saved = claude_accounts_save(home, doc); !saved)
          spdlog::warn("the new name of team {} was not saved: {}", team_id, saved.error());
      }
      return fs::path(*dir);
    }
  }
  std::string slug_source;
  if (auto stored = entry ? text_member(*entry, "slug") : std::nullopt; stored && !stored->empty())
    slug_source = *stored;
  else if (slug && !slug->empty())
    slug_source = *slug;
  else
    slug_source = name;
  const std::string chosen = folder_slug(slug_source, "team");
  // The number goes into the folder but not into the stored slug: if ".claude-acme" is taken, the
  // entry holds slug "acme" and folder ".claude-acme-2".
  const fs::path dir = unique_config_dir(home, chosen, all_config_dirs(doc));
  // With an unreadable registry the folder is still worked out, but not recorded, so the file
  // stays as it is.
  if (!readable) return dir;
  if (absent_or_null(doc, "version")) doc["version"] = 1;
  Json& e = teams[team_id];
  if (!e.is_object()) e = Json::object();
  e["name"] = name;
  e["slug"] = chosen;
  e["configDir"] = path_text(dir);
  if (auto saved = claude_accounts_save(home, doc); !saved) return std::unexpected(saved.error());
  return dir;
}

std::optional<fs::path> ws_config_dir(const Core& core, const std::string& ws_id,
                                      const std::string& ws_name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const std::string key = "claude_ws_dir:" + ws_id;
  // The first answer is stored under the workspace id and wins from then on, so a renamed
  // workspace keeps its folder and its sign-in.
  if (auto dir = kv_get<std::string>(*core.store, key)) return fs::path(*dir);
  // Folders from the registry and from the store are both avoided, as the two kinds of scope share
  // one home folder.
  std::vector<fs::path> taken = all_config_dirs(claude_accounts_or_default(*home));
  for (auto& d : ws_reserved_accounts(core).dirs) taken.push_back(std::move(d));
  fs::path dir = unique_config_dir(*home, folder_slug(ws_name, "team"), taken);
  log_if_failed(kv_put_json(*core.store, key, Json(path_text(dir))),
                "storing the Claude Code folder of workspace " + ws_id);
  return dir;
}

void link_usual_claude_items(const fs::path& account_dir, const fs::path& usual_dir) {
  for (const char* item : {"CLAUDE.md", "skills", "agents", "commands", "plugins"}) {
    const fs::path source = usual_dir / item;
    const fs::path target = account_dir / item;
    std::error_code ec;
    const fs::file_status s = fs::status(source, ec);
    if (ec || !fs::exists(s)) continue;
    // Whatever already stands in the account's folder is kept, a link included.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    // Both calls take the paths as they are: no shell sees them.
    if (fs::is_directory(s))
      (void)::symlink(source.c_str(), target.c_str());
    else
      (void)::link(source.c_str(), target.c_str());
  }
}

void prepare_account_config_dir(const fs::path& dir) {
  std::error_code ec;
  // The links are made only when the folder is first created; one the person removes later does
  // not come back.
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) return;
  if (auto home = home_dir()) link_usual_claude_items(dir, usual_claude_dir(*home));
}

// Deletes only a direct child of the home folder whose name is ".claude-" and at least one more
// character; the usual ".claude" does not fit. A false answer can also mean that the removal
// stopped halfway.
bool delete_account_folder(const fs::path& home, const fs::path& dir) {
  std::error_code ec;
  // The folder itself must be a directory, not a link to one.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
  // The home folder is resolved too, since it may itself be reached through a link and would then
  // not equal the resolved parent.
  const fs::path real_home = fs::canonical(home, ec);
  if (ec) return false;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  // Compared by components after resolving: "..", doubled slashes and
  // linked parents cannot carry the folder out of the home folder.
  if (real_dir.parent_path() != real_home) return false;
  const std::string name = real_dir.filename().native();
  if (!is_valid_utf8(name) || !name.starts_with(kDirPrefix) || name.size() <= kDirPrefix.size())
    return false;
  // Checked once more on the resolved path, the one that is removed.
  if (fs::symlink_status(real_dir, ec).type() != fs::file_type::directory) return false;
  fs::remove_all(real_dir, ec);  // removes links inside without following them
  return !ec;
}

// Joins the words with single spaces and counts characters, not bytes: " Work   laptop " becomes
// "Work laptop", 11 characters with the space.
Result<std::string> normalize_account_label(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t chars = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) {
      out += ' ';
      // The joining space counts toward the limit; the letters of the word were counted as they
      // were read.
      ++chars;
    }
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = decode_utf8(text, i);
    if (step.valid && is_unicode_space(step.code_point)) {
      flush();
    } else {
      // Bytes that are no valid UTF-8 are kept as they are, each decoding step counting as one
      // character.
      word.append(text.substr(i, step.length));
      ++chars;
    }
    i += step.length;
  }
  flush();
  if (out.empty())
    return fail(RpcError::make(ErrorCode::bad_request,
                               tr("给这个账号起个名字", "Give the account a name")));
  if (chars > 80)
    return fail(RpcError::make(ErrorCode::bad_request,
                               tr("名字最多 80 个字", "The name can be at most 80 characters")));
  return out;
}

std::string new_account_id(const std::vector<std::string>& taken) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included, hence the size less one: indexes 0 to 35.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (;;) {
    std::string id(8, ' ');
    for (auto& c : id) c = kAlphabet[pick(rng)];
    bool used = false;
    for (const auto& t : taken) used = used || t == id;
    if (!used) return id;
  }
}

// Adds the account to the file but does not create its folder. The extra ids and folders are those
// the caller knows from outside the file.
std::expected<AddedAccount, std::string> record_added_account(
    const fs::path& home, const std::optional<OnlineTeam>& team, const std::string& label,
    const std::vector<std::string>& extra_ids, const std::vector<fs::path>& extra_dirs) {
  if (team) {
    auto entry = team_config_dir_entry(home, team->id, team->name, team->slug);
    if (!entry) return std::unexpected(entry.error());
  }
  // Read only after the team's entry was recorded: that step may have saved the file, and an older
  // document would undo it here.
  std::optional<Json> read = read_claude_accounts(home);
  if (!read) return std::unexpected(unreadable_registry_text(home));
  Json doc = std::move(*read);
  std::vector<std::string> ids = all_account_ids(doc);
  ids.insert(ids.end(), extra_ids.begin(), extra_ids.end());
  const std::string id = new_account_id(ids);
  std::vector<fs::path> dirs = all_config_dirs(doc);
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  const std::string label_slug = folder_slug(label, "account");
  std::string base = label_slug;
  Json* holder = nullptr;
  if (team) {
    Json& entry = doc["teams"][team->id];
    if (!entry.is_object()) entry = Json::object();
    auto stored = text_member(entry, "slug");
    // An entry that already had a folder may lack a slug, as team_config_dir_entry leaves it so;
    // the team's name stands in then.
    std::string team_slug =
        stored && !stored->empty() ? folder_slug(*stored, "team") : folder_slug(team->name, "team");
    // Slug "acme" and label "Work laptop" give ".claude-acme-work-laptop", and a "-2" at the end
    // if that is in use.
    base = team_slug + "-" + label_slug;
    holder = &entry;
  } else {
    Json& personal = doc["personal"];
    if (!personal.is_object()) personal = Json::object();
    holder = &personal;
  }
  const fs::path dir = free_account_folder(home, base, dirs);
  Json& list = (*holder)["accounts"];
  // The read refused lists of any other kind, so only a missing or null one is replaced.
  if (!list.is_array()) list = Json::array();
  Json e = Json::object();
  e["id"] = id;
  e["label"] = label;
  e["configDir"] = path_text(dir);
  list.push_back(std::move(e));
  if (absent_or_null(doc, "version")) doc["version"] = 1;
  if (auto saved = claude_accounts_save(home, doc); !saved) return std::unexpected(saved.error());
  return AddedAccount{id, dir};
}

// Searches the personal list first, then the teams, and gives the first match; no team key means
// personal. The index holds only as long as that list is not changed.
std::optional<EntryPosition> locate_account_entry(const Json& doc, std::string_view id) {
  auto find_in = [&](const Json& holder) -> std::optional<std::size_t> {
    const Json* list = member(holder, "accounts");
    if (!list || !list->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i)
      if (text_member((*list)[i], "id") == id) return i;
    return std::nullopt;
  };
  if (const Json* p = member(doc, "personal"))
    if (auto i = find_in(*p)) return EntryPosition{std::nullopt, *i};
  if (const Json* teams = member(doc, "teams"); teams && teams->is_object())
    for (const auto& [key, entry] : teams->items())
      if (auto i = find_in(entry)) return EntryPosition{key, *i};
  return std::nullopt;
}

// Gives a pointer into `doc` for changing the list in place, valid while the document lives and
// that part of it stays put. It makes no list: nullptr means there is none, though looking may
// have added empty members to `doc`.
Json* scope_accounts_array(Json& doc, const std::optional<std::string>& team) {
  Json* holder = nullptr;
  if (team) {
    Json& teams = doc["teams"];
    if (!teams.is_object()) return nullptr;
    holder = &teams[*team];
  } else {
    holder = &doc["personal"];
  }
  if (holder->is_null()) *holder = Json::object();
  if (!holder->is_object()) return nullptr;
  Json& list = (*holder)["accounts"];
  return list.is_array() ? &list : nullptr;
}

}  // namespace rz
