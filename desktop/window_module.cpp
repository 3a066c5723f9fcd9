// Loading the window module carried in the program file (window_module.h).
// Built into the program alone: the module's bytes are linked into it from
// the build (window_module_bytes.cpp.in), between the two names below.
#include "desktop/window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/window/run_desktop.h"

extern "C" const unsigned char rz_window_module_begin[];
extern "C" const unsigned char rz_window_module_end[];

namespace rz {
namespace {

constexpr int kFatalStatus = 101;
#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010U;  // linux/memfd.h from 6.3 on
#endif

using Entry = int (*)(Runtime*, WindowOptions*);

// The module stays loaded until the process ends: GTK and its libraries
// keep threads and exit handlers that must not lose their code.
std::expected<Entry, std::string> load_module() {
  // The memory file lives as long as the mapping the loader makes of it;
  // its descriptor is closed once the module is loaded.
  // A system that makes memory files non-executable by default still makes
  // one that asks to be; a kernel older than that flag refuses it.
  int fd = ::memfd_create("rozuzover-window", MFD_CLOEXEC | kMemfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("rozuzover-window", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  const unsigned char* p = rz_window_module_begin;
  std::size_t left = static_cast<std::size_t>(rz_window_module_end - rz_window_module_begin);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string("writing the module: ") + std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Every name is bound now, so that a missing library or name is told
  // here rather than as a crash later.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? why : "dlopen failed");
  }
  void* entry = ::dlsym(module, "rz_window_module_run");
  if (entry == nullptr) return std::unexpected("the module has no entry");
  return reinterpret_cast<Entry>(entry);
}

}  // namespace

int run_window_module(Runtime& runtime, WindowOptions options) {
  auto entry = load_module();
  if (!entry) {
    std::fprintf(stderr,
                 "rozuzover: the desktop window cannot be loaded (%s); run `rozuzover --headless` "
                 "to serve calls as JSON lines on standard input and output\n",
                 entry.error().c_str());
    return kFatalStatus;
  }
  return (*entry)(&runtime, &options);
}

}  // namespace rz
