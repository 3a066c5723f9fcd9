/*
 * Fills a library's function slots on demand: under one process-wide lock, the library is opened
 * once, the name looked up and its address stored; a failure aborts.
 */
#include "base/lazy_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Written with write(2) alone: the program may be anywhere when a library
// turns out to be missing.
[[noreturn]] void cannot_load(const char* what, const char* name, const char* why) {
  auto put = [](const char* s) {
    if (s) (void)!::write(2, s, std::strlen(s));
  };
  put("rozuzover: cannot load ");
  put(what);
  put(" ");
  put(name);
  put(": ");
  put(why ? why : "not found");
  put("\n");
  std::abort();
}

// Built on first use, so a call made during static initialization finds it ready.
std::mutex& lazy_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

extern "C" void* rz_lazy_resolve(RzLazyLibrary* lib, unsigned index) {
  std::lock_guard lock(lazy_mutex());
  std::atomic_ref<void*> slot(lib->slots[index]);
  // A thread that waited for the lock may find the slot already filled.
  if (void* known = slot.load(std::memory_order_acquire)) return known;
  if (lib->handle == nullptr) {
    lib->handle = ::dlopen(lib->soname, RTLD_NOW | RTLD_GLOBAL);
    if (lib->handle == nullptr) cannot_load("library", lib->soname, ::dlerror());
  }
  const char* name = lib->names[index];
  ::dlerror();
  void* fn = ::dlsym(lib->handle, name);
  if (fn == nullptr) cannot_load("function", name, ::dlerror());
  // Stored only after a successful lookup, so null keeps meaning unresolved.
  slot.store(fn, std::memory_order_release);
  return fn;
}
