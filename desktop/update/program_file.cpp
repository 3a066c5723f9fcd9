// Program-file checks, atomic replacement and re-exec on Linux.
#include "desktop/update/program_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/lang.h"
#include "desktop/update/failure.h"

namespace rz::update {
namespace fs = std::filesystem;
namespace {

// Replaces the program file with a downloaded one and starts it in this process's place. A
// StagedProgram collects the download in a hidden file beside the target, contents() syncs it and
// shows the bytes for the caller to check, and install() gives it permissions and renames it over
// the target. Until that rename the old program stays as it was, and the destructor removes the
// unfinished file. install() runs neither check_program_kind nor a signature check, so both belong
// before it.
std::string errno_text(int e) { return std::strerror(e); }

RpcError install_error(const fs::path& program, std::string what, int e) {
  return update_failure(FailureKind::install_failed, "could not replace " + program.string() +
                                                         ": " + what + ": " + errno_text(e) +
                                                         ". Nothing was installed.");
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Class, byte order and machine of an ELF header, or none for another file.
std::optional<std::array<std::uint8_t, 4>> elf_identity(std::span<const std::uint8_t> head) {
  if (head.size() < 20 || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F')
    return std::nullopt;
  // e_ident[EI_CLASS], e_ident[EI_DATA], e_machine (two bytes at offset 18).
  return std::array<std::uint8_t, 4>{head[4], head[5], head[18], head[19]};
}

}  // namespace

// Call this before an installation: once the file has been replaced, Linux reports the link with "
// (deleted)" appended, which is no usable path.
Result<fs::path> running_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_error_to_rpc("cannot find the program file: " + ec.message()));
  return p;
}

std::optional<std::string> not_installed_reason(const fs::path& program) {
  std::error_code ec;
  // Symbolic links are resolved first, so the folder tests apply to the real file's folder, where
  // create() will put the new one.
  auto real = fs::canonical(program, ec);
  if (ec || !fs::is_regular_file(real, ec)) {
    return tr("这个 Rozuzover 找不到自己的程序文件：它不会自己更新。",
              "This Rozuzover can't find its own program file: it doesn't update itself.");
  }
  for (auto dir = real.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
      return tr(
          "这个 Rozuzover 不是安装程序装的（编译目录）：它不会自己更新。",
          "This Rozuzover wasn't installed by its installer (a build folder): it doesn't update "
          "itself.");
    }
    if (dir == dir.parent_path()) break;
  }
  if (::access(real.c_str(), W_OK) != 0 || ::access(real.parent_path().c_str(), W_OK | X_OK) != 0) {
    return tr("这个 Rozuzover 不能替换自己的程序文件（" + real.string() +
                  "）：它不会自己更新，请用安装它的方式更新它。",
              "This Rozuzover can't replace its own program file (" + real.string() +
                  "): it doesn't update itself; update it the way it was installed.");
  }
  return std::nullopt;
}

Result<void> check_program_kind(const fs::path& program, std::span<const std::uint8_t> bytes) {
  std::ifstream in(program, std::ios::binary);
  std::vector<std::uint8_t> head(64);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A program file that can't be opened leaves head empty, so elf_identity finds nothing and the
  // download is refused.
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto mine = elf_identity(head);
  auto theirs = elf_identity(bytes);
  if (!theirs)
    return fail(update_failure(FailureKind::wrong_kind, "the download is not an ELF program"));
  if (!mine || *mine != *theirs)
    return fail(update_failure(FailureKind::wrong_kind,
                               "the download is a program for another kind of machine"));
  return {};
}

Result<std::unique_ptr<StagedProgram>> StagedProgram::create(const fs::path& program) {
  std::error_code ec;
  auto target = fs::canonical(program, ec);
  if (ec)
    return fail(update_failure(FailureKind::install_failed,
                               "could not find " + program.string() + ": " + ec.message()));
  auto dir = target.parent_path();
  std::string pattern = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp writes the chosen name over the six X's, so it needs a writable, zero-terminated
  // copy. For a program "app" the file is ".app.update-" and six characters.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp makes the file 0600: nobody else reads it, nothing runs it.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(install_error(target, "cannot create a file beside it", errno));
  return std::make_unique<StagedProgram>(target, fd, fs::path(name.data()));
}

StagedProgram::StagedProgram(fs::path target, int fd, fs::path path)
    : target_(std::move(target)), fd_(fd), path_(std::move(path)) {}

StagedProgram::~StagedProgram() {
  // size_ is still the mapped length, because append() refuses once map_ is set.
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  discard();
}

void StagedProgram::discard() {
  if (installed_ || discarded_) return;
  discarded_ = true;
  ::unlink(path_.c_str());
}

Result<void> StagedProgram::append(std::span<const std::uint8_t> bytes) {
  // Bytes added after contents() would escape the caller's checks, and size_ would no longer match
  // the mapping.
  if (map_ || installed_) return fail(install_error(target_, "write", EBADF));
  // A write that fails halfway leaves the file longer than size_; the length test in contents()
  // then rejects it.
  if (!write_all(fd_, bytes)) return fail(install_error(target_, "write", errno));
  size_ += bytes.size();
  return {};
}

Result<std::span<const std::uint8_t>> StagedProgram::contents() {
  // An empty file isn't mapped, since mmap refuses a length of zero; the caller gets an empty
  // span, which check_program_kind rejects as no ELF program. A repeated call returns the mapping
  // already made.
  if (!map_ && size_ > 0) {
    if (::fsync(fd_) != 0) return fail(install_error(target_, "fsync", errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(install_error(target_, "stat", errno));
    if (static_cast<std::uint64_t>(st.st_size) != size_)
      return fail(install_error(target_, "the new file does not read back as written", EIO));
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return fail(install_error(target_, "mmap", errno));
    map_ = map;
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map_), size_);
}

Result<void> StagedProgram::install() {
  // Makes sure the data is on disk before the name changes; after a crash the program's name could
  // otherwise lead to an incomplete file.
  if (auto synced = contents(); !synced) return fail(std::move(synced.error()));
  // The old mode, masked below, works out as 04755 to 0755, 0775 to 0755 and 0700 to 0700.
  struct stat old {};
  if (::stat(target_.c_str(), &old) != 0) return fail(install_error(target_, "stat", errno));
  // Never set-user or set-group bits, which a downloaded program does not
  // inherit, nor write bits for others: a program anyone may rewrite is a
  // program anyone may take over.
  if (::fchmod(fd_, old.st_mode & 0755) != 0) return fail(install_error(target_, "chmod", errno));
  // rename swaps the name in one step, so a start at any moment finds the old program or the new
  // one whole. The running process keeps its old file.
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return fail(install_error(target_, "rename", errno));
  installed_ = true;

  // The rename is durable only once the folder is synced; a failure here
  // leaves the new program in place, so it is not reported as a failure.
  int dfd = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Destroy the StagedProgram first: it holds a writable descriptor on what is now the program file,
// and Linux refuses to execute a file that is open for writing.
Result<void> reexec_program(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends with a zero byte: "app\0--x\0" gives "app" and "--x", and empty arguments
  // survive as empty strings.
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors this process opened without close-on-exec (sockets, the
  // single-instance listener) must not leak into the new program, which
  // would otherwise find its own old listener and think it is a second start.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::execv(program.c_str(), argv.data());
  // Saved at once, since building the failure text may overwrite errno.
  int e = errno;
  return fail(update_failure(FailureKind::install_failed,
                             "the new program is in place but could not be started (" +
                                 errno_text(e) + "): start Rozuzover again"));
}

}  // namespace rz::update
