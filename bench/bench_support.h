// Shared set-up of the benchmarks: a booted core on a scratch folder.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "core/entry/boot.h"
#include "core/entry/call.h"
#include "core/runtime/spaces.h"
#include "core/runtime/store.h"
#include "tests/support/doubles.h"

namespace rz::bench {

inline std::filesystem::path scratch_dir(const char* name) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           (std::string("rz-bench-") + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

inline BootOptions boot_options(Runtime& rt) {
  return testing::file_vault_boot(rt, std::make_shared<testing::NullHost>());
}

// Lets go of `core` and waits until its data folder is free for the next
// core. The tasks a core starts (the sign-in probe, the MCP servers' start)
// hold it a while after its opener lets go, and the folder's lock goes only
// with the last of them. Answers false when the folder is still locked
// after `limit`.
inline bool release_core(CorePtr core, const std::filesystem::path& dir,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  core.reset();
  const auto path = dir / LocalStore::kLockName;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // no lock file: nothing holds the folder
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  return testing::block_on(rt.executor(), std::move(task));
}

}  // namespace rz::bench
