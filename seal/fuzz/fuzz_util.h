// Shared pieces of the sealing fuzz targets: fixed keys, and the stop that
// turns a broken invariant into a crash libFuzzer reports.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "seal/tests/seal_test_util.h"

namespace rz::seal::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The fixed keys follow the tests' counting patterns.
using test::counting;

}  // namespace rz::seal::fuzz
