// Shared set-up of the benchmarks: a booted core on a scratch folder.
#pragma once

#include <filesystem>
#include <future>
#include <random>

#include "core/runtime/core.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/spaces.h"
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

template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  return testing::block_on(rt.executor(), std::move(task));
}

}  // namespace rz::bench
