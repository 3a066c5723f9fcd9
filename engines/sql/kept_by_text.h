// What was worked out from a statement's text, kept by that text: a run
// asks for its statements' readings a handful of times within
// milliseconds, and a statement is often run again. A bounded number of
// places; the one used longest ago goes first. Any thread may use it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rz::sql {

template <class Value, std::size_t Places>
class KeptByText {
 public:
  // The value kept for `text`, if any.
  std::optional<Value> find(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    std::lock_guard lock(mutex_);
    for (Place& p : places_) {
      if (p.used != 0 && p.hash == hash && p.text == text) {
        p.used = ++clock_;
        return p.value;
      }
    }
    return std::nullopt;
  }

  // Keeps `value` for `text` in an empty place or the one used longest
  // ago. Two threads that worked out one new text at once both keep it;
  // the later stays.
  void keep(std::string_view text, Value value) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    std::lock_guard lock(mutex_);
    Place* oldest = &places_[0];
    for (Place& p : places_) {
      if (p.used == 0) {
        oldest = &p;
        break;
      }
      if (p.used < oldest->used) oldest = &p;
    }
    oldest->hash = hash;
    oldest->text.assign(text);
    oldest->value = std::move(value);
    oldest->used = ++clock_;
  }

 private:
  struct Place {
    std::size_t hash = 0;
    std::string text;
    Value value{};
    std::uint64_t used = 0;  // 0: an empty place
  };
  std::mutex mutex_;
  std::array<Place, Places> places_;
  std::uint64_t clock_ = 0;
};

}  // namespace rz::sql
