// What a call is answered when its shell gives up on it before its work
// has answered: the program's stop outlasting the work, or a run that does
// not end when asked. Plain "cancelled" is the truth only while nothing the
// work started outside the program can have taken effect. Work that hands
// such an effect on its way (a write sent to a database server, a save the
// cloud may still take) holds the answer that says so for as long as its
// outcome is open, and lets go once it knows it.
//
// Shared by the shell that reads it and the call's work; any thread may
// use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace rz {

class GiveUpAnswer {
 public:
  // Builds the answer at the moment of the give-up; it may record what it
  // says (a save kept pending) and must own whatever it uses.
  using Answer = std::function<RpcError()>;

  // Holds an answer for the guard's life. Held on no shell (none given),
  // it does nothing.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    // Lets go now: the outcome is known.
    void release();

   private:
    friend class GiveUpAnswer;
    Held(std::shared_ptr<GiveUpAnswer> owner, std::uint64_t key)
        : owner_(std::move(owner)), key_(key) {}
    std::shared_ptr<GiveUpAnswer> owner_;
    std::uint64_t key_ = 0;
  };

  [[nodiscard]] static Held hold(const std::shared_ptr<GiveUpAnswer>& on, Answer answer);

  // The answer of a give-up now, built by the answer held last; none when
  // nothing is held and "cancelled" is the truth.
  std::optional<RpcError> answer() const;

 private:
  // Built under the lock, so that work letting go waits for an answer
  // being built from what it holds.
  mutable std::mutex m_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Answer> held_;  // by the order they were held in
};

}  // namespace rz
