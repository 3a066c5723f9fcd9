/*
 * Downloads one set of model files in packed parts, checks each by SHA-256 and moves the finished
 * set into place with one folder rename. Control enters at download_model_set, which takes the
 * folder lock and hands over to locked_download; that reuses equal files of other sets, then runs
 * fetch_part and unpack_part for each missing part. Progress survives a stop or crash in
 * state.json below .partial, where a part is marked done only after its unpacked bytes are synced.
 * The installed folder carries verified.json with sizes and modification times, so later checks
 * need no hashing. Waiting processes read .progress.json, which means something only while another
 * handle holds the lock.
 */
#include "speech/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/text.h"
#include "speech/records.h"

namespace rz::speech {
namespace {

std::string sys_text(int err) { return std::strerror(err); }

// Nullopt stands for any failure to open or read; an existing empty file gives an empty string
// instead.
std::optional<std::string> read_small_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An open file descriptor, closed when it goes.
struct Fd {
  // The value -1 means nothing is owned. Code that closes the descriptor itself must set it to -1
  // first or right after, or the destructor would close a number that may already belong to
  // another file.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// One write may take fewer bytes than asked, so the loop advances by what was taken. An
// interrupted call is repeated; any other failure returns at once and leaves the earlier bytes in
// the file.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Opens for writing without truncating, cuts or extends to `length` and
// places the position there.
std::expected<int, std::string> open_at(const fs::path& p, std::uint64_t length) {
  // The caller owns the returned descriptor. O_TRUNC is left out because the bytes before `length`
  // are kept: they are an earlier run's download or the parts already unpacked.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sys_text(errno));
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      ::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(sys_text(e));
  }
  return fd;
}

std::string ec_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// ---------------------------------------------------------------- verified

std::string write_verified(const Verified& v) {
  // The text is laid out by hand, which fixes the field order and indentation; only the strings go
  // through Json, for quoting and escaping. An empty list is written as [] on one line.
  std::string out = "{\n  \"set\": " + Json(v.set).dump() + ",\n  \"files\": ";
  if (v.files.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < v.files.size(); ++i) {
      const auto& s = v.files[i];
      out += "    {\n      \"path\": " + Json(s.path).dump() +
             ",\n      \"size\": " + std::to_string(s.size) +
             ",\n      \"mtime_ns\": " + std::to_string(s.mtime_ns) + "\n    }";
      out += i + 1 < v.files.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

// Stops at the first missing or mistyped field and returns its error, so a result is always a
// complete record. The entries keep their order in the text, which verified_matches relies on.
std::expected<Verified, std::string> read_verified(std::string_view text) {
  auto j = parse_record_text(text);
  if (!j) return std::unexpected(j.error());
  Verified v;
  auto set = record_text(*j, "set");
  if (!set) return std::unexpected(set.error());
  v.set = *set;
  auto files = record_field(*j, "files");
  if (!files) return std::unexpected(files.error());
  if (!(*files)->is_array()) return std::unexpected("field files: expected a list");
  for (const auto& e : **files) {
    Seen s;
    auto path = record_text(e, "path");
    if (!path) return std::unexpected(path.error());
    auto size = record_u64(e, "size");
    if (!size) return std::unexpected(size.error());
    auto m = record_u64(e, "mtime_ns");
    if (!m) return std::unexpected(m.error());
    v.files.push_back({*path, *size, *m});
  }
  return v;
}

// Seconds and nanoseconds become one count: 5 s and 7 ns give 5000000007. A time before 1970 gives
// 0 with `ec` cleared, so callers must look at `ec`, not at 0, to notice a failure.
std::uint64_t mtime_ns(const fs::path& file, std::error_code& ec) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return 0;
  }
  ec.clear();
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// The quick check: it hashes nothing and accepts a file when its size equals both the manifest and
// the record and its modification time equals the record. Entries are compared by position, so the
// record must list the files in manifest order, as verify_and_record writes them. A missing or
// unreadable record, or one of another set, simply gives false.
bool verified_matches(const fs::path& set_folder, const Manifest& manifest) {
  auto text = read_small_file(set_folder / "verified.json");
  if (!text || !is_valid_utf8(*text)) return false;
  auto v = read_verified(*text);
  if (!v || v->set != manifest.set || v->files.size() != manifest.files.size()) return false;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& f = manifest.files[i];
    const auto& s = v->files[i];
    if (s.path != f.path) return false;
    fs::path p = set_folder / manifest_relative(f.path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    std::error_code ec;
    auto m = mtime_ns(p, ec);
    if (ec) return false;
    auto len = static_cast<std::uint64_t>(st.st_size);
    if (len != f.size || len != s.size || m != s.mtime_ns) return false;
  }
  return true;
}

// ---------------------------------------------------------------- atomic

fs::path atomic_temp_path(const fs::path& target, long pid) {
  // The last extension is replaced: verified.json with pid 12 becomes verified.tmp-12, and
  // .progress.json becomes .progress.tmp-12. A name whose only dot is the leading one, such as
  // .lock, is kept whole, as its stem would otherwise be empty.
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  if (name.starts_with('.') && name.find('.', 1) == std::string::npos) stem = name;
  return target.parent_path() / (stem + ".tmp-" + std::to_string(pid));
}

// Readers see either the old content or the whole new one. The temporary file lies in the target's
// own folder so that rename stays within one file system, and it is synced before the rename so
// that the new name does not come to point at unwritten data.
std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view bytes) {
  fs::path tmp = atomic_temp_path(target, static_cast<long>(::getpid()));
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.ok()) return std::unexpected(sys_text(errno));
  if (auto w = write_all(f.fd, bytes.data(), bytes.size()); !w) return w;
  if (::fsync(f.fd) != 0) return std::unexpected(sys_text(errno));
  int fd = f.fd;
  // Ownership is given up before the explicit close, whose result is wanted here, so that the
  // destructor does not close the descriptor a second time.
  f.fd = -1;
  if (::close(fd) != 0) return std::unexpected(sys_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// ---------------------------------------------------------------- progress

std::string write_progress(const Progress& p) {
  Json j;
  j["set"] = p.set;
  j["done"] = p.done;
  j["total"] = p.total;
  j["pid"] = p.pid;
  return j.dump();
}

// All four fields are required, and the pid must fit 32 bits, as it is narrowed below. Anything
// else counts as no progress at all.
std::optional<Progress> read_progress(std::string_view text) {
  auto j = parse_record_text(text);
  if (!j) return std::nullopt;
  auto set = record_text(*j, "set");
  auto done = record_u64(*j, "done");
  auto total = record_u64(*j, "total");
  auto pid = record_u64(*j, "pid");
  if (!set || !done || !total || !pid || *pid > 0xffffffffull) return std::nullopt;
  return Progress{*set, *done, *total, static_cast<std::uint32_t>(*pid)};
}

std::string write_partial_state(const PartialState& s) {
  Json j;
  j["set"] = s.set;
  j["done"] = s.done;
  j["reused"] = s.reused;
  return j.dump();
}

// Never fails: a missing, unreadable or malformed file, or one of another set, gives an empty
// state for this manifest, and the download starts from nothing. A state without "reused" is
// accepted, but one whose "reused" is malformed is dropped whole.
PartialState load_partial_state(const fs::path& file, const Manifest& manifest) {
  PartialState s;
  auto text = read_small_file(file);
  bool ok = false;
  if (text) {
    if (auto j = parse_record_text(*text)) {
      auto set = record_text(*j, "set");
      auto done = record_texts(*j, "done");
      if (set && done) {
        s.set = *set;
        s.done = *done;
        if (j->contains("reused")) {
          auto reused = record_texts(*j, "reused");
          if (reused) {
            s.reused = *reused;
            ok = true;
          }
        } else {
          ok = true;
        }
      }
    }
  }
  // Fields may have been filled before a later one failed, so the half-read state is discarded.
  // Its empty set name then normally differs from the manifest's, and the next line puts in the
  // right one.
  if (!ok) s = PartialState{};
  if (s.set != manifest.set) s = PartialState{manifest.set, {}, {}};
  return s;
}

DownloadPhase ModelStore::phase() const {
  std::lock_guard lock(phase_mutex_);
  return phase_;
}

void ModelStore::set_phase(DownloadPhase p) {
  std::lock_guard lock(phase_mutex_);
  phase_ = p;
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
  // The nearest existing ancestor answers; a path with none (an empty one,
  // a relative one below a missing folder) gets no count.
  fs::path p = folder;
  while (true) {
    if (p.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    fs::path parent = p.parent_path();
    // The root is its own parent; without this test the climb would not end there.
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
  struct statvfs v {};
  if (::statvfs(p.c_str(), &v) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

// ---------------------------------------------------------------- lock

std::expected<FolderLock, std::string> FolderLock::open(const fs::path& models_folder,
                                                        bool create) {
  fs::path p = models_folder / ".lock";
  // Opening takes no lock yet. The descriptor must be writable because try_lock asks for a write
  // lock, and without `create` a missing lock file is an error.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return std::unexpected(sys_text(errno));
  return FolderLock(fd);
}

// The source is left without descriptor or lock, so its destructor neither unlocks nor closes what
// now belongs to this object.
FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(o.fd_), held_(o.held_) {
  o.fd_ = -1;
  o.held_ = false;
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    this->~FolderLock();
    fd_ = o.fd_;
    held_ = o.held_;
    o.fd_ = -1;
    o.held_ = false;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    unlock();
    ::close(fd_);
  }
}

// Returns at once instead of waiting; false covers both a lock held elsewhere and any other fcntl
// failure. The zeroed struct also matters for l_pid, which must be 0 for this kind of lock.
bool FolderLock::try_lock() {
  // A lock of the open file description, so that two handles of one
  // process exclude each other as two processes do.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of every possible length
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return false;
  held_ = true;
  return true;
}

void FolderLock::unlock() {
  if (!held_) return;
  // The zeroed start and length again mean the whole file, the same range that try_lock took.
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  held_ = false;
}

// Tells what another downloader of the same set has reached. The file alone proves nothing, as it
// may outlive its writer, so the lock is probed: if it cannot be taken, someone is at work and the
// numbers count. If the probe gets the lock, the handle's destructor releases it on return.
std::optional<Progress> read_lock_holder_progress(const ModelStore& store) {
  auto text = read_small_file(store.models_folder / ".progress.json");
  if (!text) return std::nullopt;
  auto p = read_progress(*text);
  if (!p || p->set != store.manifest.set) return std::nullopt;
  auto lock = FolderLock::open(store.models_folder, false);
  if (!lock) return std::nullopt;
  if (!lock->try_lock()) return p;
  return std::nullopt;  // nobody downloads: the file is left over
}

// The last report is set 500 ms into the past so that the first unforced one passes the time
// check.
ProgressReporter::ProgressReporter(ModelStore& store, ProgressFn callback, std::uint64_t total)
    : store_(store),
      callback_(std::move(callback)),
      total_(total),
      last_(std::chrono::steady_clock::now() - std::chrono::milliseconds(500)) {}

// Unforced calls within 500 ms of the last report are dropped, which lets fetch_part call this
// after every read without rewriting the file each time. `forced` is for the first and last
// figures, which must not be lost.
void ProgressReporter::report(std::uint64_t done, bool forced) {
  auto now = std::chrono::steady_clock::now();
  if (!forced && now - last_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  // The phase serves this process and the file serves waiting ones. A failed write of the file is
  // ignored, as the download itself does not depend on it.
  store_.set_phase(PhaseDownloading{done, total_});
  (void)write_atomically(
      store_.models_folder / ".progress.json",
      write_progress({store_.manifest.set, done, total_, static_cast<std::uint32_t>(::getpid())}));
  if (callback_) callback_(done, total_);
}

// ---------------------------------------------------------------- errors

std::string gigabytes(std::uint64_t bytes) {
  // One decimal, rounded to nearest, in the largest unit that shows at
  // least a tenth of it.
  static constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {1000000000ull, "GB"}, {1000000ull, "MB"}, {1000ull, "KB"}};
  for (auto [unit, name] : kUnits) {
    // The limit is half of a tenth: 50000000 bytes for GB. So 49999999 falls through to MB and
    // shows as "50.0 MB", and 49 bytes fails even the KB limit of 50 and is printed as bytes.
    if (bytes < unit / 10 - unit / 20) continue;  // would round to 0.0
    // Adding half a tenth before the division rounds to nearest: 1250000000 gives 1300000000 /
    // 100000000 = 13 tenths, shown as "1.3 GB".
    std::uint64_t tenths = (bytes + unit / 20) / (unit / 10);
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, name);
  }
  return fmt::format("{} bytes", bytes);
}

// Accepts exactly 64 lowercase hex digits that are not all zero. Uppercase is refused because
// digests are later compared as text with the output of hex_lower, which an uppercase one could
// never equal.
bool is_real_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  bool nonzero = false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// Names the first file or part without a usable checksum, or nothing when the whole set can be
// checked. A part needs two digests: one for the packed bytes as received and one for the unpacked
// bytes.
std::optional<std::string> first_unverifiable(const Manifest& manifest) {
  for (const auto& f : manifest.files) {
    if (!is_real_digest(f.sha256)) return f.path;
    for (const auto& p : f.parts)
      if (!is_real_digest(p.sha256) || !is_real_digest(p.packed_sha256)) return p.name;
  }
  return std::nullopt;
}

// Kinds use the fields differently: NoSpace reads the two byte counts, Unverifiable takes the set
// from `detail` and the unchecked item from `what`, and the others use at most `detail`.
std::string DownloadError::text() const {
  switch (kind) {
    case Kind::NoSpace:
      return fmt::format("this computer needs {} free for the speech model and has {}",
                         gigabytes(needed), gigabytes(available));
    case Kind::DamagedPart:
      return fmt::format("a part of the speech model ({}) kept arriving damaged", detail);
    case Kind::BadFile:
      return fmt::format("the speech model file {} did not match its checksum", detail);
    case Kind::Stopped:
      return "the download was stopped";
    case Kind::Fetch:
      return "the speech model could not be downloaded: " + detail;
    case Kind::Save:
      return "the speech model could not be saved: " + detail;
    case Kind::Unverifiable:
      return fmt::format(
          "the speech model set {} cannot be verified: its manifest carries no checksum for {}",
          detail, what);
  }
  return detail;
}

// ---------------------------------------------------------------- parts

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
// Copies the running state, not just a result, so both objects can go on hashing independently
// from the same point. unpack_part needs this to try a part without touching the file's digest.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(other.ctx_));
}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other)
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(other.ctx_));
  return *this;
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
std::string Sha256::hex() const {
  // Finalizing ends a context, so a copy is finalized; the digest so far can be read and update
  // can still follow.
  Sha256 copy(*this);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(copy.ctx_), md, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Reads in blocks of 1 MiB, so memory use does not grow with the file. The lowercase hex result
// can be compared directly with manifest digests.
std::expected<std::string, std::string> file_sha256(const fs::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.ok()) return std::unexpected(sys_text(errno));
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Brings `partial` to the part's full packed size, continuing what an earlier run left. It checks
// only the length; the caller checks the content. `packed_digest` is filled only when all bytes
// passed through this call from the first on, and is otherwise left empty so that the caller
// hashes the file. `done_before` is the packed total of finished parts, added to each report.
std::expected<void, DownloadError> fetch_part(ModelStore& store, const Part& part,
                                              const fs::path& partial, const StopToken& token,
                                              ProgressReporter& reporter, std::uint64_t done_before,
                                              std::optional<std::string>* packed_digest) {
  if (packed_digest) packed_digest->reset();
  std::uint64_t have = 0;
  {
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) have = static_cast<std::uint64_t>(st.st_size);
  }
  // The part was received completely before but perhaps not unpacked; no request is made and the
  // digest stays empty.
  if (have == part.packed) return {};
  // With 1000 packed bytes, a partial of 400 asks for the rest from 400, while one of 1200 cannot
  // be a prefix of the part and starts again from 0.
  std::uint64_t from = have < part.packed ? have : 0;
  auto answer = store.fetch(part_url(store.base_url, store.manifest, part), from);
  if (!answer) return std::unexpected(DownloadError::fetch(answer.error()));
  // The server may answer a resume request with the whole part. Then writing restarts at 0 and
  // open_at cuts the old bytes, which would otherwise end up in front of a second copy.
  std::uint64_t start = answer->resumed ? from : 0;
  auto fd = open_at(partial, start);
  if (!fd) return std::unexpected(DownloadError::save(fd.error()));
  Fd file(*fd);
  std::uint64_t pos = start;
  std::optional<Sha256> digest;
  if (packed_digest && start == 0) digest.emplace();
  std::vector<char> buf(256 * 1024);
  while (true) {
    // Looked at before every read, so a stop takes effect once the current read returns. The sync
    // keeps the received bytes for the next run to resume from.
    if (token.stop_requested()) {
      ::fsync(file.fd);
      return std::unexpected(DownloadError::stopped());
    }
    auto n = answer->body->read(buf.data(), buf.size());
    if (!n) {
      ::fsync(file.fd);
      return std::unexpected(DownloadError::fetch(n.error()));
    }
    if (*n == 0) {
      if (::fsync(file.fd) != 0) return std::unexpected(DownloadError::save(sys_text(errno)));
      // A body that ends early is a fetch error, not damage: the partial file stays and the next
      // run goes on from its length.
      if (pos < part.packed)
        return std::unexpected(DownloadError::fetch(
            fmt::format("the connection closed after {} of {} bytes", pos, part.packed)));
      if (digest) *packed_digest = digest->hex();
      return {};
    }
    pos += *n;
    // Tested before the write, so no byte beyond the expected size reaches the disk. The partial
    // is deleted, because its contents can no longer be taken as a good beginning.
    if (pos > part.packed) {
      ::close(file.fd);
      file.fd = -1;
      std::error_code ec;
      fs::remove(partial, ec);
      return std::unexpected(DownloadError::damaged(part.name));
    }
    if (auto w = write_all(file.fd, buf.data(), *n); !w)
      return std::unexpected(DownloadError::save(w.error()));
    if (digest) digest->update(buf.data(), *n);
    reporter.report(done_before + pos, false);
  }
}

// Inflates one gzip part into `target` at the part's offset and checks size and digest of the
// result. Damaged means the packed data were wrong and another fetch may help; an error means
// reading or writing failed here. On Damaged the target is cut back to the offset, so the parts
// before it stay intact.
std::expected<Unpacked, std::string> unpack_part(const fs::path& packed, const fs::path& target,
                                                 const Part& part, Sha256* file_digest) {
  // Hashing goes on in a copy that replaces the caller's digest only when the part proves good.
  // After a damaged attempt the caller's digest still ends at the previous part, ready for the
  // retry.
  std::optional<Sha256> file_after;
  if (file_digest) file_after.emplace(*file_digest);
  std::error_code ec;
  // The name may be a hard link to another set's file, left by a run that ended before recording
  // the reuse. Removing it first makes the writes go to a new file instead of into the shared one.
  if (part.offset == 0) fs::remove(target, ec);
  // Cutting at the offset also drops what a broken-off attempt wrote. It makes the order matter:
  // unpacking a part removes everything behind it, so the parts of a file must come in ascending
  // offset.
  auto fd = open_at(target, part.offset);
  if (!fd) return std::unexpected(fd.error());
  Fd out(*fd);
  auto damaged = [&]() -> std::expected<Unpacked, std::string> {
    if (::ftruncate(out.fd, static_cast<off_t>(part.offset)) != 0)
      return std::unexpected(sys_text(errno));
    return Unpacked::Damaged;
  };
  Fd in(::open(packed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(sys_text(errno));

  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected("the unpacker did not start");
  // Declared only after the successful start, so that inflateEnd runs on every later return and
  // never on a stream that was not set up.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> ibuf(32 * 1024), obuf(1 << 20);
  std::uint64_t written = 0;
  bool finished = false;
  while (!finished) {
    // More input is read only when the last block is used up; one input block can fill the output
    // buffer several times.
    if (z.avail_in == 0) {
      ssize_t n = ::read(in.fd, ibuf.data(), ibuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sys_text(errno));
      }
      if (n == 0) return damaged();  // the member ends early
      z.next_in = ibuf.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = obuf.data();
    z.avail_out = static_cast<uInt>(obuf.size());
    int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      finished = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return damaged();
    }
    std::size_t got = obuf.size() - z.avail_out;
    if (got > 0) {
      written += got;
      // Stops a stream that unpacks to more than the manifest says before the excess is written,
      // so the disk cannot fill up with it.
      if (written > part.size) return damaged();
      EVP_DigestUpdate(ctx.get(), obuf.data(), got);
      if (file_after) file_after->update(obuf.data(), got);
      if (auto w = write_all(out.fd, reinterpret_cast<const char*>(obuf.data()), got); !w)
        return std::unexpected(w.error());
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (written != part.size ||
      hex_lower(std::string_view(reinterpret_cast<const char*>(md), len)) != part.sha256)
    return damaged();
  // The caller records the part as done after this returns, so the bytes must be on disk first.
  if (::fsync(out.fd) != 0) return std::unexpected(sys_text(errno));
  if (file_digest) *file_digest = *file_after;
  return Unpacked::Good;
}

// ---------------------------------------------------------------- procedure

std::optional<LocalCopy> find_local_copy(const ModelStore& store, const SetFile& file) {
  for (const auto& other : store.others) {
    for (const auto& f : other.files) {
      if (f.sha256 != file.sha256 || f.size != file.size) continue;
      fs::path p = set_file_path(store.models_folder, other.set, f.path);
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) == file.size)
        return LocalCopy{&other, p};
    }
  }
  return std::nullopt;
}

bool is_installed(const ModelStore& store) {
  return verified_matches(store.set_folder(), store.manifest);
}

// Checks every manifest file in `folder` and, if all match, writes verified.json there. False
// means a file is missing or differs; an error means that hashing or saving failed. Files in
// `known_good` skip the hashing but not the size check, so a caller may list only files whose
// digest it has already confirmed.
std::expected<bool, std::string> verify_and_record(const ModelStore& store, const fs::path& folder,
                                                   const std::vector<std::string>& known_good) {
  Verified v{store.manifest.set, {}};
  for (const auto& f : store.manifest.files) {
    fs::path p = folder / manifest_relative(f.path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) != f.size) return false;
    if (!contains(known_good, f.path)) {
      auto d = file_sha256(p);
      if (!d) return std::unexpected(d.error());
      if (*d != f.sha256) return false;
    }
    std::error_code ec;
    auto m = mtime_ns(p, ec);
    if (ec) return false;
    v.files.push_back({f.path, static_cast<std::uint64_t>(st.st_size), m});
  }
  if (auto w = write_atomically(folder / "verified.json", write_verified(v)); !w)
    return std::unexpected(w.error());
  return true;
}

std::expected<bool, std::string> check_installed(ModelStore& store) {
  // One full check of a set at a time: a second caller waits and then
  // finds the record the first one wrote.
  std::lock_guard one(store.check_mutex);
  // The quick record check comes first; the full hashing below runs only for a folder whose record
  // is missing or no longer matches.
  if (is_installed(store)) return true;
  std::error_code ec;
  if (!fs::is_directory(store.set_folder(), ec)) return false;
  store.set_phase(PhaseVerifying{});
  auto r = verify_and_record(store, store.set_folder(), {});
  store.set_phase(PhaseNone{});
  if (!r) return std::unexpected(r.error());
  if (*r) return true;
  // The folder failed the full check and is deleted whole, so the caller sees the set as not
  // installed. A read error returned above leaves it in place.
  fs::remove_all(store.set_folder(), ec);
  if (ec) return std::unexpected(ec_text(ec));
  return false;
}

namespace {

std::expected<void, DownloadError> save_state(const fs::path& file, const PartialState& s) {
  if (auto w = write_atomically(file, write_partial_state(s)); !w)
    return std::unexpected(DownloadError::save(w.error()));
  return {};
}

// Marks every part as done, so the fetch loop skips them, and lists the file as reused, so the
// byte totals leave it out. Names already present are not added twice, and the state is saved at
// once.
std::expected<void, DownloadError> mark_file_reused(PartialState& s, const SetFile& file,
                                                    const fs::path& state_file) {
  for (const auto& p : file.parts)
    if (!contains(s.done, p.name)) s.done.push_back(p.name);
  if (!contains(s.reused, file.path)) s.reused.push_back(file.path);
  return save_state(state_file, s);
}

// Everything after the lock is taken.
std::expected<void, DownloadError> locked_download(ModelStore& store, const ProgressFn& progress,
                                                   const StopToken& token,
                                                   const PublishFn& publish) {
  const Manifest& m = store.manifest;
  // Checked again under the lock: the process that held it may have just installed this very set,
  // and then nothing is left to fetch.
  auto installed = check_installed(store);
  if (!installed) return std::unexpected(DownloadError::save(installed.error()));
  if (*installed) {
    if (publish) publish();
    return {};
  }
  fs::path work = store.models_folder / ".partial" / m.set;
  fs::path files = work / "files", parts = work / "parts", state_file = work / "state.json";
  std::error_code ec;
  fs::create_directories(files, ec);
  if (!ec) fs::create_directories(parts, ec);
  if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));

  PartialState state = load_partial_state(state_file, m);
  std::vector<std::string> known_good;
  std::vector<std::pair<const SetFile*, fs::path>> copies;

  auto all_done = [&](const SetFile& f) {
    return std::all_of(f.parts.begin(), f.parts.end(),
                       [&](const Part& p) { return contains(state.done, p.name); });
  };
  for (const auto& f : m.files) {
    if (all_done(f)) continue;
    auto local = find_local_copy(store, f);
    if (!local) continue;
    // A matching record of the other set spares the hashing. Without one the file is hashed, and
    // on a mismatch it is passed over and downloaded as usual.
    if (!verified_matches(store.models_folder / local->set->set, *local->set)) {
      auto d = file_sha256(local->path);
      if (!d) return std::unexpected(DownloadError::save(d.error()));
      if (*d != f.sha256) continue;
    }
    fs::path target = files / manifest_relative(f.path);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
    // Creating a hard link fails when the name exists, so a leftover of an earlier run has to go
    // first.
    fs::remove(target, ec);
    fs::create_hard_link(local->path, target, ec);
    if (ec) {
      // Linking can fail, for example on a file system without hard links. Copying takes space,
      // which a link does not, so it waits until the space check has passed.
      copies.emplace_back(&f, local->path);
      continue;
    }
    if (auto r = mark_file_reused(state, f, state_file); !r) return r;
    known_good.push_back(f.path);
  }

  // Free space before anything is copied or fetched.
  std::uint64_t done_unpacked = 0;
  for (const auto& f : m.files)
    for (const auto& p : f.parts)
      if (contains(state.done, p.name)) done_unpacked += p.size;
  // The full unpacked size plus a tenth, less what is already unpacked: a set of 1000 with 300
  // done needs 1100 - 300 = 800. The comparison below keeps the unsigned subtraction from
  // wrapping.
  std::uint64_t want = m.size + m.size / 10;
  std::uint64_t needed = done_unpacked > want ? 0 : want - done_unpacked;
  if (store.free_space) {
    // When the free space cannot be found out, the download goes ahead without this check.
    if (auto avail = store.free_space(store.models_folder); avail && *avail < needed)
      return std::unexpected(DownloadError::no_space(needed, *avail));
  }

  for (const auto& [f, candidate] : copies) {
    fs::path target = files / manifest_relative(f->path);
    fs::copy_file(candidate, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
    // The copy is hashed rather than its source, so an error made while copying is caught too. A
    // mismatch drops the copy without failing the download.
    auto d = file_sha256(target);
    if (!d) return std::unexpected(DownloadError::save(d.error()));
    if (*d != f->sha256) {
      fs::remove(target, ec);
      continue;
    }
    if (auto r = mark_file_reused(state, *f, state_file); !r) return r;
    known_good.push_back(f->path);
  }

  // Byte totals, leaving out the parts that reused files cover.
  auto covered = [&](const Part& part) {
    for (const auto& f : m.files) {
      if (!contains(state.reused, f.path)) continue;
      for (const auto& p : f.parts)
        if (p.name == part.name && p.set == part.set) return true;
    }
    return false;
  };
  // These are packed bytes, the unit fetch_part reports, unlike the unpacked count above. With a
  // reused file of 40 and another of two parts of 30, one of them done, the total is 60 and 30 are
  // done.
  std::uint64_t total = 0, done = 0;
  for (const auto& f : m.files)
    for (const auto& p : f.parts) {
      if (covered(p)) continue;
      total += p.packed;
      if (contains(state.done, p.name)) done += p.packed;
    }
  ProgressReporter reporter(store, progress, total);
  reporter.report(done, true);

  // A file whose every part is unpacked in this run is hashed as it is
  // written; the final check then reads it no more.
  std::vector<std::optional<Sha256>> written(m.files.size());
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    bool none_done = std::none_of(f.parts.begin(), f.parts.end(),
                                  [&](const Part& p) { return contains(state.done, p.name); });
    // A file with some parts done from an earlier run gets no running digest, since it would miss
    // their bytes; the final check reads that file from disk instead.
    if (none_done && !f.parts.empty() && !contains(known_good, f.path)) written[i].emplace();
  }
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    fs::path target = files / manifest_relative(f.path);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
    for (const auto& p : f.parts) {
      if (contains(state.done, p.name)) continue;
      fs::path partial = parts / p.name;
      // At most three tries, and only for content that fails its digest or does not unpack. Errors
      // returned by fetch_part, a stop and failures to save end the download at once.
      for (int attempt = 0;; ++attempt) {
        if (token.stop_requested()) return std::unexpected(DownloadError::stopped());
        std::optional<std::string> received;
        if (auto r = fetch_part(store, p, partial, token, reporter, done, &received); !r) return r;
        std::string digest;
        // Empty when the part was resumed or already complete, as fetch_part then did not see all
        // its bytes.
        if (received) {
          digest = *received;
        } else {
          auto d = file_sha256(partial);
          if (!d) return std::unexpected(DownloadError::save(d.error()));
          digest = *d;
        }
        bool good = false;
        // Only bytes that match the packed digest are given to the unpacker.
        if (digest == p.packed_sha256) {
          auto u = unpack_part(partial, target, p, written[i] ? &*written[i] : nullptr);
          if (!u) return std::unexpected(DownloadError::save(u.error()));
          good = *u == Unpacked::Good;
        }
        // Removed in both cases. A bad partial of full length would otherwise make fetch_part
        // return at once, and each retry would judge the same bytes again.
        fs::remove(partial, ec);
        if (good) break;
        if (attempt >= 2) return std::unexpected(DownloadError::damaged(p.name));
      }
      done += p.packed;
      // Recorded only after unpack_part has synced the bytes. A crash in between costs a second
      // download of the part, but leaves no part marked done without its data.
      state.done.push_back(p.name);
      if (auto r = save_state(state_file, state); !r) return r;
      reporter.report(done, false);
    }
  }
  reporter.report(total, true);
  store.set_phase(PhaseVerifying{});

  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    fs::path target = files / manifest_relative(f.path);
    // Model files are data: nothing of the set may be run.
    fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove, ec);
    struct stat st {};
    // A file that cannot be found counts as length 0, so it normally fails the size comparison and
    // is handled like a bad one.
    std::uint64_t len =
        ::stat(target.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    bool ok = len == f.size;
    if (ok && !contains(known_good, f.path)) {
      if (written[i]) {
        // The digest gathered while unpacking covers the whole file by now, because all its parts
        // went through it in order.
        ok = written[i]->hex() == f.sha256;
      } else {
        auto d = file_sha256(target);
        if (!d) return std::unexpected(DownloadError::save(d.error()));
        ok = *d == f.sha256;
      }
    }
    if (ok) {
      known_good.push_back(f.path);
      continue;
    }
    fs::remove(target, ec);
    // The bad file is forgotten completely, both its parts and its reuse mark, so the next run
    // obtains it anew while the other files keep their progress.
    std::erase_if(state.done, [&](const std::string& name) {
      return std::any_of(f.parts.begin(), f.parts.end(),
                         [&](const Part& p) { return p.name == name; });
    });
    std::erase(state.reused, f.path);
    (void)write_atomically(state_file, write_partial_state(state));
    return std::unexpected(DownloadError::bad_file(f.path));
  }
  // By now each file is in known_good, so this hashes nothing; it takes sizes and times and writes
  // the record. Doing so before the rename lets files and record appear together.
  auto recorded = verify_and_record(store, files, known_good);
  if (!recorded) return std::unexpected(DownloadError::save(recorded.error()));
  if (!*recorded) return std::unexpected(DownloadError::bad_file("verified.json"));

  // A rename onto a folder that has contents fails, so an old one is removed first.
  if (fs::exists(store.set_folder(), ec)) {
    fs::remove_all(store.set_folder(), ec);
    if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
  }
  fs::rename(files, store.set_folder(), ec);
  if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
  // The set is already in place, so failures to clean up are not reported.
  fs::remove_all(work, ec);
  fs::remove(store.models_folder / ".partial", ec);  // only when empty
  return {};
}

}  // namespace

// Makes sure the manifest's set is installed, waiting for any other downloader of the same models
// folder first. `publish` is called when the phase shown to others has changed while waiting, or
// when the set turns out to be installed already.
std::expected<void, DownloadError> download_model_set(ModelStore& store, const ProgressFn& progress,
                                                      const StopToken& token,
                                                      const PublishFn& publish) {
  // Nothing is fetched that could not be checked afterwards.
  if (auto what = first_unverifiable(store.manifest))
    return std::unexpected(DownloadError::unverifiable(store.manifest.set, *what));
  std::error_code ec;
  fs::create_directories(store.models_folder, ec);
  if (ec) return std::unexpected(DownloadError::save(ec_text(ec)));
  auto lock = FolderLock::open(store.models_folder, true);
  if (!lock) return std::unexpected(DownloadError::save(lock.error()));
  // Polls about every 300 ms, showing the holder's figures as this store's own phase when it is
  // downloading the same set. A stop request ends the wait early.
  while (!lock->try_lock()) {
    if (auto p = read_lock_holder_progress(store)) {
      store.set_phase(PhaseDownloading{p->done, p->total});
      if (publish) publish();
    }
    if (token.wait_for(std::chrono::milliseconds(300))) {
      store.set_phase(PhaseNone{});
      return std::unexpected(DownloadError::stopped());
    }
  }
  store.set_phase(PhaseNone{});
  auto result = locked_download(store, progress, token, publish);
  // Removed while the lock is still held; after unlocking, this could delete the file of the next
  // holder. It runs on success and failure alike, as does the reset of the phase.
  fs::remove(store.models_folder / ".progress.json", ec);
  store.set_phase(PhaseNone{});
  lock->unlock();
  return result;
}

}  // namespace rz::speech
