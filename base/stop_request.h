// A request that a piece of work end before it is done, which the work
// answers itself. While the work waits on something outside the program (a
// statement on a database server, a script), it arms how that thing is
// told to stop; a request runs that at once. The work then goes on to its
// own end and reports what really became of it (stopped, or done after
// all), rather than being torn down with its outcome unknown. Whoever asks
// gives up on the work some time later if it does not end (an abort).
//
// Shared by the one who asks and the work; any thread may use it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/exec.h"
#include "base/stop.h"

namespace rz {

class StopRequest {
 public:
  // Starts the stop of the outside work; it must not wait, and must own
  // what it uses, since it may still be at work after the work moved on.
  using Cancel = std::function<void()>;

  // Raises the request, for good, and runs the cancel armed now (once).
  void request();
  bool requested() const { return token_.stop_requested(); }
  // Completes once the request is raised.
  Task<void> raised() const { return token_.stopped(); }
  // Calls `wake` once the request is raised (at once when it is), for a
  // wait that races it against something else on one waker; `forget`
  // takes a waker that is no longer wanted back.
  void wake_when_raised(Waker wake) const { token_.wake_on_stop(std::move(wake)); }
  void forget(const Waker& wake) const { token_.forget(wake); }

 private:
  friend class ArmedStop;
  bool arm(Cancel cancel);
  // True when the armed cancel ran.
  bool disarm();

  std::mutex m_;
  Cancel cancel_;
  bool fired_ = false;
  StopToken token_;
};

// Arms `cancel` on a request (none: nobody can ask) for the guard's life.
// False when the request came first and nothing is armed: the work then
// starts nothing more outside. Once the guard has gone the cancel is never
// run, though one already running may still be at work.
class ArmedStop {
 public:
  ArmedStop(std::shared_ptr<StopRequest> stop, StopRequest::Cancel cancel);
  ~ArmedStop();
  ArmedStop(const ArmedStop&) = delete;
  ArmedStop& operator=(const ArmedStop&) = delete;

  explicit operator bool() const { return armed_ || !stop_; }

  // Disarms now; true when the cancel ran, so that the outside work may
  // still meet it (one of the work's own connections, say, must then not
  // be handed to anyone else).
  bool disarm();

 private:
  std::shared_ptr<StopRequest> stop_;
  bool armed_ = false;
};

}  // namespace rz
