// Work a call leaves until its answer has gone out: follow-ups nobody
// waits for (the history row of a read, the reset of the session it ran
// on), which would otherwise stand between the last row read and the
// answer's first byte. The shell that writes the answer says when the last
// byte is out, and the work then starts on the thread that wrote it. Work
// left on no shell (none given: a shell that does not say), or once the
// answer is out, starts at once; work still waiting when the last owner
// lets go starts then, so none is lost to a shell that never said.
//
// Shared by the shell and the call's work; any thread may use it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rz {

class AfterAnswer {
 public:
  // Must not throw, and owns what it uses.
  using Work = std::move_only_function<void()>;

  AfterAnswer() = default;
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;
  ~AfterAnswer();

  // Starts `work` once the answer of `on` is out, at once when it is or
  // when `on` is none.
  static void leave(const std::shared_ptr<AfterAnswer>& on, Work work);

  // The shell: the answer is out, or will never be written. Starts what
  // waits, in the order it was left; later calls do nothing.
  void answered();
  // The same for a shell that starts the work elsewhere: what waits is
  // handed to `start` as one piece of work, which starts it in its order;
  // nothing is handed over when nothing waits.
  void answered(const std::function<void(Work)>& start);

 private:
  std::mutex m_;
  bool answered_ = false;
  std::vector<Work> waiting_;
};

}  // namespace rz
