// Program-file checks, atomic replacement and re-exec on Linux.
#include "desktop/update/program_file.h"

#include <fcntl.h>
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

std::string errno_text(int e) { return std::strerror(e); }

RpcError install_error(const fs::path& program, std::string what, int e) {
  return update_failure(FailureKind::install_failed, "could not replace " + program.string() +
                                                         ": " + what + ": " + errno_text(e) +
                                                         ". Nothing was installed.");
}

// Closes its descriptor; the owner of a new file also removes it unless kept.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool kept_ = false;
};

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

bool read_back(int fd, std::size_t size, std::vector<std::uint8_t>& out) {
  out.resize(size);
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd, out.data() + off, size - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  // Nothing may follow what was written.
  std::uint8_t extra;
  return ::pread(fd, &extra, 1, static_cast<off_t>(size)) == 0;
}

// Class, byte order and machine of an ELF header, or none for another file.
std::optional<std::array<std::uint8_t, 4>> elf_identity(std::span<const std::uint8_t> head) {
  if (head.size() < 20 || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F')
    return std::nullopt;
  // e_ident[EI_CLASS], e_ident[EI_DATA], e_machine (two bytes at offset 18).
  return std::array<std::uint8_t, 4>{head[4], head[5], head[18], head[19]};
}

}  // namespace

Result<fs::path> running_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_error_to_rpc("cannot find the program file: " + ec.message()));
  return p;
}

std::optional<std::string> not_installed_reason(const fs::path& program) {
  std::error_code ec;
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

Result<void> replace_program_file(
    const fs::path& program, std::span<const std::uint8_t> bytes,
    const std::function<Result<void>(std::span<const std::uint8_t>)>& verify) {
  std::error_code ec;
  auto target = fs::canonical(program, ec);
  if (ec)
    return fail(update_failure(FailureKind::install_failed,
                               "could not find " + program.string() + ": " + ec.message()));
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(install_error(target, "stat", errno));

  auto dir = target.parent_path();
  std::string pattern = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(install_error(target, "cannot create a file beside it", errno));
  TempFile tmp(fd, fs::path(name.data()));

  if (!write_all(tmp.fd(), bytes)) return fail(install_error(target, "write", errno));
  if (::fsync(tmp.fd()) != 0) return fail(install_error(target, "fsync", errno));

  // What gets renamed is what is on disk: check those bytes, not the buffer.
  std::vector<std::uint8_t> written;
  if (!read_back(tmp.fd(), bytes.size(), written))
    return fail(install_error(target, "the new file does not read back as written", EIO));
  if (auto ok = verify(written); !ok) return ok;

  // The old file's permission bits, without set-user or set-group bits,
  // which a downloaded program never inherits.
  if (::fchmod(tmp.fd(), old.st_mode & 0777) != 0)
    return fail(install_error(target, "chmod", errno));
  if (tmp.close() != 0) return fail(install_error(target, "close", errno));
  if (::rename(tmp.path().c_str(), target.c_str()) != 0)
    return fail(install_error(target, "rename", errno));
  tmp.keep();

  // The rename is durable only once the folder is synced; a failure here
  // leaves the new program in place, so it is not reported as a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> reexec_program(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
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
  int e = errno;
  return fail(update_failure(FailureKind::install_failed,
                             "the new program is in place but could not be started (" +
                                 errno_text(e) + "): start Rozuzover again"));
}

}  // namespace rz::update
