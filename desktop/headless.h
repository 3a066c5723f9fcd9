// The windowless host: `rozuzover --headless`, for machines without a
// display (servers, CI, tests).
//
// Protocol, one JSON object per line:
// - in, on standard input: {"id": any JSON value, "method": text, "params": any};
// - out, on standard output: {"id", "result"} or {"id", "error": error record}
//   for every call, in the order the calls finish, and {"event", "payload"}
//   for every core event. Each line is written whole and flushed. Changes
//   of one record take effect in the order their lines arrived.
// A line that cannot be read as a call is answered with code "bad_request"
// (its id when one could be read, else null) and serving goes on. At the end
// of the input the host stops reading, waits until every call in flight
// has been answered and ends. Logging goes to standard error.
//
// The host services have no window behind them: dialogs answer cancelled,
// opening goes to xdg-open (when there is none, or it cannot open the
// target here, the event {"event":"open","payload":{"target","message"}}
// hands the address to the person; only a target xdg-open refuses is the
// call's error), copy and notify only write to the log, and the
// updater reports that this host does not update itself.
//
// The way out: at the end of the input, or at SIGTERM, SIGINT or SIGHUP, no
// further call is read; what waits for a person (a sign-in's browser, a
// write's approval) ends cancelled at once. After the end of the input the
// calls at work are answered as they finish; after a stop signal those
// still open after a short grace are answered cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/host.h"

namespace rz {

// Longest request line read; a longer one is answered bad_request and dropped.
inline constexpr std::size_t kMaxRequestLine = std::size_t{64} << 20;
// Calls in flight at once; reading waits while this many are unanswered.
inline constexpr std::size_t kMaxCallsInFlight = 1024;

// Writes whole JSON lines to one file descriptor; shared by answers and
// events. A write that fails (the reader went away) is dropped.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // `written` hears the size of each line once it is out.
  LineWriter(int fd, std::function<void(std::size_t)> written)
      : fd_(fd), written_(std::move(written)) {}
  void write(const Json& line);

 private:
  // Writes the line; answers its size.
  std::size_t put(const Json& line);

  std::mutex m_;
  int fd_;
  std::function<void(std::size_t)> written_;
};

class HeadlessHost : public Host, public EventSink {
 public:
  explicit HeadlessHost(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}

  Result<void> open_url(std::string_view url) override;
  std::optional<std::string> save_dialog(std::string_view default_name,
                                         std::span<const DialogFilter> filters) override;
  std::optional<std::string> open_dialog(std::span<const DialogFilter> filters) override;
  Result<void> copy_text(std::string_view text) override;
  Result<void> open_path(std::string_view path) override;
  Result<void> reveal_path(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  Task<Json> update(std::string action) override;
  std::string platform() override;

  void emit(std::string_view name, Json payload) override;

 private:
  // Opens `target` with xdg-open; without one, an "open" event carries it
  // to the person.
  Result<void> hand_over(std::string_view target);

  std::shared_ptr<LineWriter> out_;
};

// The update status record of a host that does not update itself.
Json headless_update_status(std::string_view action);

// Handed to xdg-open, which did not fail within its first second.
struct OpenerOpened {};
// There is no xdg-open on the path.
struct OpenerMissing {};
// xdg-open found nothing that opens the target here (no display, no
// browser) or that program failed; `why` says so with its exit status.
struct OpenerCannotOpen {
  std::string why;
};
using OpenerResult = std::variant<OpenerOpened, OpenerMissing, OpenerCannotOpen>;

// Hands `target` to xdg-open as its one argument (no shell), with standard
// input from /dev/null and standard output sent to standard error so that
// nothing it prints reaches the protocol stream. Waits at most a second for
// its verdict; a thread of its own reaps it. The error is why it could not
// be started, or that xdg-open refused the target itself (a wrong command
// line, a file that does not exist). A failure that comes after the second
// is handed to `late_failure`, on the reaper's thread.
std::expected<OpenerResult, std::string> start_opener(
    std::string_view target, std::function<void(const std::string&)> late_failure = {});

// The event that hands a target to the person: {"event": "open",
// "payload": {"target", "message"}}; `why` says what the opener did.
Json open_event(std::string_view target, std::string_view why);

class StopSignals;

struct HeadlessOptions {
  std::optional<std::string> data_dir;  // --data-dir
  // A stop signal ends the input as its end does; none: only the end does.
  StopSignals* stop = nullptr;
};

// Serves calls from `in_fd` to `out_fd` until the input ends or a stop
// signal arrives; answers the process exit status.
int run_headless(Runtime& runtime, const HeadlessOptions& options, int in_fd = 0, int out_fd = 1);

}  // namespace rz
