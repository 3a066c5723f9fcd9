// An owned file descriptor, closed when its owner goes, for the code that
// speaks to the system directly (pipes, sockets, lock and key files): every
// early return lets go of what it opened. And the process's limit on open
// descriptors.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace rz {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this owner keeps none.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds and takes `fd` (none by default).
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result: a failed close after writing can
  // mean the data never reached the disk.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
// limit, for a process that holds sockets, pools and files at once; answers
// the soft limit in force afterwards (the old one when it cannot be
// raised).
std::uint64_t raise_descriptor_limit();

}  // namespace rz
