// The owner of a C library's handle (OpenSSL's keys, contexts, numbers and
// certificates among them), released by the library's own function when its
// owner goes: `CHandle<EVP_PKEY, EVP_PKEY_free>`. The header names no
// library, so that every layer may use it with the libraries it links.
#pragma once

#include <memory>

namespace rz {

// Calls `Free` on a handle; a null handle never reaches it.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace rz
