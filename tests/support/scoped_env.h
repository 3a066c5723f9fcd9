// Environment variables set for as long as a value lives: each goes back to
// what it was before (or away, when it was not set) when the value ends, so
// that a fixture's addresses leave with its test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rz::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
  ScopedEnv& operator=(ScopedEnv&& other) noexcept {
    if (this != &other) {
      restore();
      saved_ = std::exchange(other.saved_, {});
    }
    return *this;
  }
  ~ScopedEnv() { restore(); }

  // Sets `name`; the first value it had under this scope is the one restored.
  ScopedEnv& set(const std::string& name, const std::string& value) {
    bool known = false;
    for (const auto& [n, v] : saved_) known = known || n == name;
    if (!known) {
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }

  // Puts every variable back, the latest set first.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace rz::testing
