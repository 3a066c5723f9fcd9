// Byte buffers for secret material that overwrite themselves with zeros
// before their memory goes back to the allocator.
//
// `SecretBytes` has a fixed size from construction, so it never reallocates
// and never leaves a stale copy behind in freed memory. Copies are deep and
// each copy wipes itself. `secure_wipe` and `WipeGuard` do the same for the
// ordinary strings and vectors that secrets pass through on their way in or
// out (base64 text, decoded bytes), on success and failure paths alike.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "seal/random.h"

namespace rz::seal {

inline void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Wipes the whole capacity, not only the current size: a string or vector
// that shrank may still hold older secret bytes past its end.
inline void secure_wipe(std::string& text) {
  text.resize(text.capacity());
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}
inline void secure_wipe(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

// Wipes a string or vector when the scope ends, whichever way it ends.
template <class Buffer>
class WipeGuard {
 public:
  explicit WipeGuard(Buffer& buffer) : buffer_(buffer) {}
  ~WipeGuard() { secure_wipe(buffer_); }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;

 private:
  Buffer& buffer_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
    if (size_) std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  // n bytes from the operating system's random source.
  static SecretBytes random(std::size_t n) {
    SecretBytes out(n);
    random_fill(out.data(), n);
    return out;
  }
  // Takes the bytes of `bytes` and wipes the vector it came from.
  static SecretBytes take(std::vector<std::uint8_t>& bytes) {
    SecretBytes out{std::span<const std::uint8_t>(bytes)};
    secure_wipe(bytes);
    return out;
  }

  SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) *this = SecretBytes(other);
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  // A fixed-length view, for keys handed to functions that take exactly N
  // bytes. Asking for the wrong length is a programming fault.
  template <std::size_t N>
  std::span<const std::uint8_t, N> fixed() const {
    if (size_ != N) std::abort();
    return std::span<const std::uint8_t, N>(data_.get(), N);
  }

  // Constant-time comparison of the contents.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || sodium_memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  void wipe() {
    if (data_) sodium_memzero(data_.get(), size_);
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace rz::seal
