// Installing a model set: the verification cache, the download's lock,
// progress and resumable state, the transfer and unpacking of packed parts,
// and the download procedure itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "speech/models.h"

namespace rz::speech {

namespace fs = std::filesystem;

// ---- verification cache ("verified.json" of a set folder)

struct Seen {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};
struct Verified {
  std::string set;
  std::vector<Seen> files;
};
std::string write_verified(const Verified& v);
std::expected<Verified, std::string> read_verified(std::string_view text);
// Nanoseconds since 1970 of the file's last modification; 0 before 1970.
std::uint64_t mtime_ns(const fs::path& file, std::error_code& ec);
// Whether the set folder's record still matches the manifest and the files.
bool verified_matches(const fs::path& set_folder, const Manifest& manifest);

// ---- files written whole

// Writes through "<stem>.tmp-<pid>" beside the target, flushed to disk, and
// renames it over the target.
std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view bytes);
fs::path atomic_temp_path(const fs::path& target, long pid);

// ---- progress and the download's state

struct Progress {
  std::string set;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t pid = 0;
};
std::string write_progress(const Progress& p);
std::optional<Progress> read_progress(std::string_view text);

struct PartialState {
  std::string set;
  std::vector<std::string> done;
  std::vector<std::string> reused;
};
std::string write_partial_state(const PartialState& s);
// An unreadable text loads as {"", [], []}; one of another set as empty for
// the manifest's set.
PartialState load_partial_state(const fs::path& file, const Manifest& manifest);

struct PhaseNone {};
struct PhaseDownloading {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct PhaseVerifying {};
using DownloadPhase = std::variant<PhaseNone, PhaseDownloading, PhaseVerifying>;

// ---- the transfer seam

// One body being received: answers the bytes read (0 at its end) or the
// transport's fault text.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::size_t, std::string> read(char* into, std::size_t room) = 0;
};
struct FetchAnswer {
  std::unique_ptr<BodyReader> body;
  bool resumed = false;  // the server answered 206 for the asked range
};
// GET of the URL from the offset (0: the whole body).
using FetchFn = std::function<std::expected<FetchAnswer, std::string>(const std::string& url,
                                                                      std::uint64_t offset)>;
// Bytes free for this user on the volume of the folder (or of its nearest
// existing ancestor); none when nothing can tell.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const fs::path& folder)>;
std::optional<std::uint64_t> free_space(const fs::path& folder);

struct ModelStore {
  fs::path models_folder;
  Manifest manifest;
  std::string base_url;
  std::vector<Manifest> others;
  FetchFn fetch;
  FreeSpaceFn free_space = speech::free_space;

  DownloadPhase phase() const;
  void set_phase(DownloadPhase p);
  // Held by `check_installed` for the whole of its check.
  std::mutex check_mutex;
  fs::path set_folder() const { return models_folder / manifest.set; }

 private:
  mutable std::mutex phase_mutex_;
  DownloadPhase phase_ = PhaseNone{};
};

// The lock of the models folder: one exclusive lock over the whole of
// ".lock", held by the running download; it belongs to the open handle.
class FolderLock {
 public:
  // Opens (creating when asked) the lock file; none on failure, with the
  // system's text.
  static std::expected<FolderLock, std::string> open(const fs::path& models_folder, bool create);
  FolderLock(FolderLock&&) noexcept;
  FolderLock& operator=(FolderLock&&) noexcept;
  ~FolderLock();
  // One attempt that does not wait.
  bool try_lock();
  void unlock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool held_ = false;
};

// The progress of a download that another handle runs in the same models
// folder for the same set.
std::optional<Progress> read_lock_holder_progress(const ModelStore& store);

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ProgressReporter {
 public:
  ProgressReporter(ModelStore& store, ProgressFn callback, std::uint64_t total);
  void report(std::uint64_t done, bool forced);
  std::uint64_t total() const { return total_; }

 private:
  ModelStore& store_;
  ProgressFn callback_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_;
};

// ---- failures of a download

struct DownloadError {
  enum class Kind { NoSpace, DamagedPart, BadFile, Stopped, Fetch, Save, Unverifiable };
  Kind kind;
  std::string detail{};  // part name, file path or message
  std::uint64_t needed = 0, available = 0;
  std::string what{};  // Unverifiable: the file or part without a digest
  std::string text() const;

  static DownloadError no_space(std::uint64_t needed, std::uint64_t available) {
    return {Kind::NoSpace, "", needed, available};
  }
  static DownloadError damaged(std::string part) { return {Kind::DamagedPart, std::move(part)}; }
  static DownloadError bad_file(std::string path) { return {Kind::BadFile, std::move(path)}; }
  static DownloadError stopped() { return {Kind::Stopped, ""}; }
  static DownloadError fetch(std::string m) { return {Kind::Fetch, std::move(m)}; }
  static DownloadError save(std::string m) { return {Kind::Save, std::move(m)}; }
  static DownloadError unverifiable(std::string set, std::string what) {
    return {Kind::Unverifiable, std::move(set), 0, 0, std::move(what)};
  }
};
// One decimal of decimal gigabytes: 1200000000 -> "1.2 GB". Amounts under
// a tenth of a gigabyte are written in megabytes (then kilobytes, then
// bytes) so that a small amount never reads "0.0 GB".
std::string gigabytes(std::uint64_t bytes);

// A digest that can verify anything: 64 lower-case hexadecimal characters,
// not all of them zero (a zero digest stands for a value not filled in).
bool is_real_digest(std::string_view digest);
// The first file path or part name of the manifest without a real digest;
// none when every file and part can be verified.
std::optional<std::string> first_unverifiable(const Manifest& manifest);

// ---- parts

// A running SHA-256.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  ~Sha256();
  void update(const void* data, std::size_t n);
  std::string hex() const;  // of everything so far; the digest goes on

 private:
  void* ctx_;
};

std::expected<std::string, std::string> file_sha256(const fs::path& file);
// When `packed_digest` is given and this call received the whole part from
// its first byte, it is set to the digest of what was written (the caller
// then need not read the partial file again).
std::expected<void, DownloadError> fetch_part(ModelStore& store, const Part& part,
                                              const fs::path& partial, const StopToken& token,
                                              ProgressReporter& reporter, std::uint64_t done_before,
                                              std::optional<std::string>* packed_digest = nullptr);
enum class Unpacked { Good, Damaged };
// A good part's unpacked bytes are added to `file_digest` when it is given.
std::expected<Unpacked, std::string> unpack_part(const fs::path& packed, const fs::path& target,
                                                 const Part& part, Sha256* file_digest = nullptr);

// ---- the procedure

// What the download tells the service: a new state to show.
using PublishFn = std::function<void()>;

// The first other built-in set that holds a file with the same digest and
// size at its path, with exactly that length.
struct LocalCopy {
  const Manifest* set;
  fs::path path;
};
std::optional<LocalCopy> find_local_copy(const ModelStore& store, const SetFile& file);

bool is_installed(const ModelStore& store);
std::expected<bool, std::string> check_installed(ModelStore& store);
std::expected<bool, std::string> verify_and_record(const ModelStore& store, const fs::path& folder,
                                                   const std::vector<std::string>& known_good);
std::expected<void, DownloadError> download_model_set(ModelStore& store, const ProgressFn& progress,
                                                      const StopToken& token,
                                                      const PublishFn& publish);

}  // namespace rz::speech
