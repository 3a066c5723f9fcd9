// The windowless host: its host services, its event sink and the JSON-lines
// server on standard input and output.
#include "desktop/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>

#include "base/after_answer.h"
#include "base/error.h"
#include "base/lang.h"
#include "base/process.h"
#include "base/text.h"
#include "core/entry/boot.h"
#include "core/records/app_state.h"
#include "desktop/boot.h"
#include "desktop/data_dir.h"
#include "desktop/memory.h"
#include "desktop/stop_signals.h"

namespace rz {

// ---- output ---------------------------------------------------------------

namespace {

// Lines up to this size go out as one plain write, whatever pieces they
// are made of.
constexpr std::size_t kJoinedLine = std::size_t{64} << 10;
// What the output pipe is asked to hold (the most an unprivileged process
// may ask for by default).
constexpr int kAnswerPipeBytes = 1 << 20;

}  // namespace

void LineWriter::write(const Json& line) {
  const std::size_t bytes = put(line);
  if (written_) written_(bytes);
}

std::size_t LineWriter::put(const Json& line) {
  // The line goes out in one gathered write, its large text values from
  // where they are and the line feed with them, so that a large answer is
  // not copied into one text first. A line that is all written text (no
  // text value inside) goes out with its line feed as one plain write.
  TextPieces text = to_text_pieces(line);
  // A small line in pieces (an answer made of kept texts) is joined first:
  // one plain write costs less than gathering many short pieces.
  if (text.pieces.size() > 1 && text.size() <= kJoinedLine) {
    std::string joined;
    joined.reserve(text.size() + 1);
    for (std::string_view piece : text.pieces) joined.append(piece);
    text.own = std::move(joined);
    text.pieces.assign(1, text.own);
  }
  if (text.pieces.size() == 1 && text.pieces.front().data() == text.own.data()) {
    text.own.push_back('\n');
    std::string_view rest = text.own;
    std::lock_guard lock(m_);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // the reader is gone; there is nobody to tell
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.own.size() - 1;
  }
  static const char newline = '\n';
  std::vector<iovec> parts;
  parts.reserve(text.pieces.size() + 1);
  for (std::string_view piece : text.pieces)
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  parts.push_back({const_cast<char*>(&newline), 1});
  std::size_t next = 0;
  std::lock_guard lock(m_);
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd_, parts.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the reader is gone; there is nobody to tell
    }
    auto done = static_cast<std::size_t>(n);
    while (next < parts.size() && done >= parts[next].iov_len) {
      done -= parts[next].iov_len;
      ++next;
    }
    if (next < parts.size()) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
  return text.size();
}

// ---- host services --------------------------------------------------------

namespace {

// How long an opener is given to report that it could not open its target.
// One that is still running then (a browser in the foreground) or has
// ended well counts as having opened it.
constexpr std::chrono::milliseconds kOpenerVerdict{1000};

struct OpenerExit {
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;
  bool decided = false;  // the caller was answered; a failure now is late
  std::function<void(const std::string&)> late;
};

std::string opener_failure(int status) {
  if (WIFEXITED(status)) {
    return "xdg-open could not open it (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  if (WIFSIGNALED(status)) {
    return "xdg-open ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "xdg-open could not open it";
}

}  // namespace

std::expected<OpenerResult, std::string> start_opener(
    std::string_view target, std::function<void(const std::string&)> late_failure) {
  if (target.empty()) return std::unexpected("nothing to open");
  if (target.find('\0') != std::string_view::npos) {
    return std::unexpected("the target holds a NUL character");
  }
  // xdg-open reads a leading dash as one of its own options.
  if (target.front() == '-') return std::unexpected("the target starts with a dash");

  // Its output goes to standard error: standard output carries this host's
  // lines.
  auto exit = std::make_shared<OpenerExit>();
  exit->late = std::move(late_failure);
  ProcessSpec spec;
  spec.argv = {"xdg-open", std::string(target)};
  spec.search_path = true;
  spec.in = ChildStream::null;
  spec.out = ChildStream::to_stderr;
  spec.reap = true;
  spec.exited = [exit](int status) {
    bool late = false;
    {
      std::lock_guard lock(exit->m);
      exit->status = status;
      late = exit->decided && status != 0;
    }
    exit->cv.notify_all();
    if (late) {
      spdlog::warn("{}, after it had been given the target", opener_failure(status));
      if (exit->late) exit->late(opener_failure(status));
    }
  };
  auto started = start_process(spec);
  if (!started) {
    if (started.error() == std::errc::no_such_file_or_directory) return OpenerMissing{};
    return std::unexpected("cannot start xdg-open: " + started.error().message());
  }
  std::unique_lock lock(exit->m);
  exit->cv.wait_for(lock, kOpenerVerdict, [&] { return exit->status.has_value(); });
  exit->decided = true;
  if (!exit->status || *exit->status == 0) return OpenerOpened{};
  // xdg-open's own exit codes: 1 a wrong command line, 2 a target that does
  // not exist; anything else (3: no program that could open it, as on a
  // machine with no display; 4: that program failed; a signal) means the
  // target is fine but nothing here opens it, so it goes to the person.
  const int status = *exit->status;
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 2)) {
    return std::unexpected(opener_failure(status));
  }
  return OpenerCannotOpen{opener_failure(status)};
}

Result<void> HeadlessHost::hand_over(std::string_view target) {
  // An opener that fails only later leaves the person to open it.
  std::weak_ptr<LineWriter> weak = out_;
  auto late = [weak, target = std::string(target)](const std::string& why) {
    if (auto out = weak.lock()) out->write(open_event(target, why));
  };
  auto opened = start_opener(target, std::move(late));
  if (!opened) return fail(ErrorCode::internal, opened.error());
  if (std::holds_alternative<OpenerMissing>(*opened)) {
    spdlog::info("no opener on the path; the target goes out in an \"open\" event");
    out_->write(open_event(target, "xdg-open was not found"));
  } else if (auto* cannot = std::get_if<OpenerCannotOpen>(&*opened)) {
    spdlog::info("{}; the target goes out in an \"open\" event", cannot->why);
    out_->write(open_event(target, cannot->why));
  }
  return {};
}

Json open_event(std::string_view target, std::string_view why) {
  Json payload = Json::object();
  payload["target"] = std::string(target);
  payload["message"] = tr("这台电脑上没有程序能打开它，请自己打开：",
                          "Nothing here could open it; open it yourself: ") +
                       std::string(why);
  Json line = Json::object();
  line["event"] = "open";
  line["payload"] = std::move(payload);
  return line;
}

Result<void> HeadlessHost::open_url(std::string_view url) {
  spdlog::info("open address ({} bytes)", url.size());
  return hand_over(url);
}

std::optional<std::string> HeadlessHost::save_dialog(std::string_view,
                                                     std::span<const DialogFilter>) {
  spdlog::info("save dialog: no window, answered cancelled");
  return std::nullopt;
}

std::optional<std::string> HeadlessHost::open_dialog(std::span<const DialogFilter>) {
  spdlog::info("open dialog: no window, answered cancelled");
  return std::nullopt;
}

Result<void> HeadlessHost::copy_text(std::string_view text) {
  // Copied text is often a secret (a password, a connection string): only
  // its size is written.
  spdlog::info("copy: {} bytes (there is no clipboard without a window)", text.size());
  return {};
}

namespace {

std::expected<std::filesystem::path, std::string> absolute_path(std::string_view path) {
  if (path.empty()) return std::unexpected("no path given");
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected("the path holds a NUL character");
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::unexpected("cannot resolve " + std::string(path) + ": " + ec.message());
  return abs;
}

}  // namespace

// An absolute path starts with '/', so it can never pass as an option.
Result<void> HeadlessHost::open_path(std::string_view path) {
  auto abs = absolute_path(path);
  if (!abs) return fail(ErrorCode::internal, abs.error());
  spdlog::info("open file {}", abs->string());
  return hand_over(abs->string());
}

Result<void> HeadlessHost::reveal_path(std::string_view path) {
  auto abs = absolute_path(path);
  if (!abs) return fail(ErrorCode::internal, abs.error());
  auto folder = abs->parent_path();
  spdlog::info("reveal {} (opening its folder)", abs->string());
  return hand_over(folder.string());
}

void HeadlessHost::notify(std::string_view title, std::string_view body) {
  spdlog::info("notification: {}: {}", title, body);
}

Json headless_update_status(std::string_view action) {
  std::string why = tr("无窗口模式不会自行更新", "the windowless host does not update itself");
  Json status = Json::object();
  status["supported"] = true;
  status["state"] = "idle";
  status["current"] = std::string(kAppVersion);
  status["installable"] = false;
  status["why"] = why;
  if (action == "install") status["error"] = why;
  return status;
}

Task<Json> HeadlessHost::update(std::string action) { co_return headless_update_status(action); }

std::string HeadlessHost::platform() { return "linux"; }

void HeadlessHost::emit(std::string_view name, Json payload) {
  Json line = Json::object();
  line["event"] = std::string(name);
  line["payload"] = std::move(payload);
  out_->write(line);
}

// ---- the server -----------------------------------------------------------

namespace {

// After a stop signal the calls still open get this long to be answered
// before they are cancelled, and the cancelled ones this long to unwind.
constexpr std::chrono::milliseconds kStopGrace{1500};
constexpr std::chrono::milliseconds kStopUnwind{500};
// While calls are open after the end of the input, a stop signal is looked
// for this often.
constexpr std::chrono::milliseconds kSignalLook{50};
// Once every call is answered, the core's background tasks get this long to
// unwind before the executors stop.
constexpr std::chrono::milliseconds kCoreWorkGoodbye{2000};
// How long the MCP servers get past the grace to send the answers of the
// calls the end overtook and to close.
constexpr std::chrono::milliseconds kMcpEndUnwind{1500};

// Splits the input into lines without ever holding more than one line of
// at most `limit` bytes (plus one read) in memory. A line is handed out as
// a view into the buffer, valid until the next call: the call is parsed
// from where it was read, with no copy of it.
class LineReader {
 public:
  struct Line {
    std::string_view text;
    bool too_long = false;
  };

  LineReader(int fd, std::size_t limit, StopSignals* stop) : fd_(fd), limit_(limit), stop_(stop) {}

  bool stopped() const { return stopped_; }

  std::optional<Line> next() {
    consume();
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        Line line;
        if (discarding_ || nl - start_ > limit_) {
          line.too_long = true;
          discarding_ = false;
        } else {
          line.text = std::string_view(buf_).substr(start_, nl - start_);
        }
        handed_ = nl + 1;
        return line;
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ > limit_) {
        // Too long already: keep nothing of it, only look for its end.
        discarding_ = true;
        release();
      }
      if (eof_) {
        // A line still unfinished when a stop signal came is not a call.
        if (stopped_) return std::nullopt;
        if (discarding_) {
          discarding_ = false;
          return Line{{}, true};
        }
        if (start_ < buf_.size()) {
          handed_ = buf_.size();
          return Line{std::string_view(buf_).substr(start_), false};
        }
        return std::nullopt;
      }
      fill();
    }
  }

 private:
  // A buffer this large once held a large line; it is given back rather
  // than kept for the small lines that usually follow.
  static constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

  void fill() {
    char chunk[65536];
    for (;;) {
      if (stop_ != nullptr && stop_->fd() >= 0) {
        pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
          if (errno == EINTR) continue;
          spdlog::warn("waiting for standard input: {}", std::strerror(errno));
          eof_ = true;
          return;
        }
        if (watched[1].revents != 0) {
          if (auto signal = stop_->taken()) {
            spdlog::info("{}: no further calls are read; ending as at the end of the input",
                         stop_signal_name(*signal));
            stopped_ = eof_ = true;
            return;
          }
        }
        if (watched[0].revents == 0) continue;
      }
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) spdlog::warn("reading standard input: {}", std::strerror(errno));
      eof_ = true;
      return;
    }
  }

  // Drops the line handed out last.
  void consume() {
    if (handed_ == 0) return;
    start_ = scan_ = handed_;
    handed_ = 0;
    if (start_ == buf_.size()) {
      release();
    } else if (start_ > kKeptBuffer && start_ > buf_.size() / 2) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
  }

  void release() {
    if (buf_.capacity() > kKeptBuffer) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    start_ = scan_ = 0;
  }

  int fd_;
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0;   // first byte of the current line
  std::size_t scan_ = 0;    // where the search for its end goes on
  std::size_t handed_ = 0;  // the end of the line handed out, 0 when none is
  StopSignals* stop_;
  bool discarding_ = false;
  bool eof_ = false;
  bool stopped_ = false;  // the end came from a stop signal
};

// One call not answered yet: its id, whether its answer line was written,
// how to stop it (its strand and the signal its task listens to), and what
// it is answered if it is given up on.
struct OpenCall {
  Json id;
  std::atomic<bool> answered{false};
  asio::strand<Executor> strand;
  asio::cancellation_signal stop;
  std::shared_ptr<GiveUpAnswer> give_up = std::make_shared<GiveUpAnswer>();
  // Told once the answer line is out (or will never be written).
  std::shared_ptr<AfterAnswer> after_answer = std::make_shared<AfterAnswer>();

  explicit OpenCall(Executor ex) : strand(asio::make_strand(ex)) {}
  void cancel(const std::shared_ptr<OpenCall>& self) {
    asio::post(strand, [self] { self->stop.emit(asio::cancellation_type::all); });
  }
};

// The calls that have not been answered yet. On the way out the ones still
// open can be stopped, each answered `cancelled`, or what its work holds
// for a give-up (a write whose outcome is open); whichever of its own end
// and the stop comes first writes its one answer.
Json answer_line(Json id, Result<Json>&& r);

class InFlight {
 public:
  std::pair<std::uint64_t, std::shared_ptr<OpenCall>> begin(Json id, Executor ex) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_.size() < kMaxCallsInFlight; });
    auto call = std::make_shared<OpenCall>(std::move(ex));
    call->id = std::move(id);
    const std::uint64_t key = next_++;
    open_.emplace(key, call);
    return {key, std::move(call)};
  }
  void end(std::uint64_t key) {
    {
      std::lock_guard lock(m_);
      open_.erase(key);
    }
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_.empty(); });
  }
  // True when every call ended within `limit`.
  bool wait_all_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [this] { return open_.empty(); });
  }
  // Answers every open call as given up on and stops it.
  std::size_t cancel_all(LineWriter& out) {
    std::vector<std::shared_ptr<OpenCall>> open;
    {
      std::lock_guard lock(m_);
      for (auto& [key, call] : open_) open.push_back(call);
    }
    std::size_t cancelled = 0;
    for (auto& call : open) {
      if (!call->answered.exchange(true)) {
        if (auto held = call->give_up->answer())
          out.write(answer_line(call->id, fail(std::move(*held))));
        else
          out.write(cancelled_answer(call->id));
        call->after_answer->answered();
        ++cancelled;
      }
      call->cancel(call);
    }
    return cancelled;
  }

 private:
  static Json cancelled_answer(const Json& id);

  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<OpenCall>> open_;
};

struct CallDone {
  std::shared_ptr<InFlight> flight;
  std::uint64_t key;
  ~CallDone() { flight->end(key); }
};

Json answer_line(Json id, Result<Json>&& r) {
  Json line = Json::object();
  line["id"] = std::move(id);
  if (r) {
    line["result"] = std::move(*r);
  } else {
    line["error"] = r.error().to_json();
  }
  return line;
}

Json InFlight::cancelled_answer(const Json& id) {
  return answer_line(id, fail(RpcError::msg(ErrorCode::cancelled,
                                            tr("程序正在退出，调用已取消",
                                               "The program is ending; the call was cancelled"))));
}

Json bad_request(const Json& id, std::string message) {
  return answer_line(id, fail(RpcError::make(ErrorCode::bad_request, std::move(message))));
}

// What is wrong with a line that is not JSON, in the person's language:
// where the reading stopped and what stands there, rather than the JSON
// library's own English.
std::string not_json_text(std::string_view line, const JsonParseFailure& why) {
  if (why.at == 0) {
    return tr("请求不是有效的 JSON：嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层",
              "the request is not valid JSON: it nests deeper than " +
                  std::to_string(kMaxJsonDepth) + " levels");
  }
  if (why.at > line.size()) {
    return tr("请求不是有效的 JSON：这一行在值完整之前就结束了",
              "the request is not valid JSON: the line ends before the value is complete");
  }
  std::size_t start = why.at - 1;
  while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
  const std::string column = std::to_string(char_count(line.substr(0, start)) + 1);
  constexpr std::size_t kShown = 20;
  const std::string_view rest = line.substr(start);
  std::string shown(char_prefix(rest, kShown));
  if (shown.size() < rest.size()) shown += "…";
  return tr("请求不是有效的 JSON：第 " + column + " 个字符处读不下去（" + shown + "）",
            "the request is not valid JSON: it cannot be read from character " + column + " on (" +
                shown + ")");
}

// Work handed to an executor that runs it, or, dropped unrun (the
// executor stopped first), runs as it is let go.
class LeftWork {
 public:
  explicit LeftWork(AfterAnswer::Work work) : work_(std::move(work)) {}
  LeftWork(LeftWork&& o) noexcept : work_(std::exchange(o.work_, nullptr)) {}
  LeftWork& operator=(LeftWork&&) = delete;
  ~LeftWork() {
    if (work_) work_();
  }
  void operator()() { std::exchange(work_, nullptr)(); }

 private:
  AfterAnswer::Work work_;
};

Task<void> serve_call(std::shared_ptr<LineWriter> out, std::shared_ptr<InFlight> flight,
                      std::uint64_t key, std::shared_ptr<OpenCall> open, Task<Result<Json>> call) {
  CallDone done{std::move(flight), key};
  Result<Json> r = Json(nullptr);
  try {
    r = co_await std::move(call);
  } catch (const std::exception& e) {
    r = fail(RpcError::make(ErrorCode::internal, e.what()));
  } catch (...) {
    r = fail(RpcError::msg(ErrorCode::internal, "the call ended abnormally"));
  }
  if (!open->answered.exchange(true)) out->write(answer_line(std::move(open->id), std::move(r)));
  // What the call left until its answer was out starts now: here, or on
  // another thread of the reactor when this is the reading loop's thread
  // (a call that never waited runs there whole), so that the next line is
  // read without waiting for it. Work that never gets to run (the program
  // ends first) runs when it is let go, as work the shell never started.
  if (detail::holds_reactor_thread) {
    Executor reactor = open->strand.get_inner_executor();
    open->after_answer->answered(
        [&reactor](AfterAnswer::Work work) { asio::post(reactor, LeftWork(std::move(work))); });
  } else {
    open->after_answer->answered();
  }
  // A call that never waited would have its spawn post one more step to
  // its strand before it counts as done, only so that its completion does
  // not run inside co_spawn; that post wakes an idle reactor thread after
  // every quick call. A dispatch to the strand the call runs on goes on
  // here at once and counts as the switch that the spawn looks for, so the
  // call ends on the reading thread. (A stopped call refuses the dispatch;
  // its answer is out either way.)
  try {
    co_await asio::dispatch(asio::use_awaitable);
  } catch (...) {
  }
}

// Where a call line holds its parameters.
const std::vector<std::string> kParamsPath{"params"};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Reads the calls of the input, one line at a time, and starts each.
// Answers true when a stop signal ended the reading.
bool read_calls(Runtime& runtime, const HeadlessOptions& options, int in_fd,
                const std::shared_ptr<LineWriter>& out, const std::shared_ptr<CoreBoot>& boot,
                const std::shared_ptr<InFlight>& flight) {
  LineReader reader(in_fd, kMaxRequestLine, options.stop);
  while (auto line = reader.next()) {
    if (line->too_long) {
      out->write(
          bad_request(nullptr, tr("请求行超过 64 MiB", "the request line is longer than 64 MiB")));
      continue;
    }
    if (blank(line->text)) continue;

    JsonParseFailure why;
    std::vector<std::string> repeated;
    auto parsed = parse_json_noting_repeats(line->text, kParamsPath, repeated, why);
    if (!parsed) {
      out->write(bad_request(nullptr, not_json_text(line->text, why)));
      continue;
    }
    if (!parsed->is_object()) {
      out->write(
          bad_request(nullptr, tr("请求不是 JSON 对象", "the request is not a JSON object")));
      continue;
    }
    Json id = nullptr;
    if (auto it = parsed->find("id"); it != parsed->end()) id = std::move(*it);
    auto method = parsed->find("method");
    if (method == parsed->end() || !method->is_string()) {
      out->write(
          bad_request(id, tr("请求缺少文本形式的 method", "the request has no method text")));
      continue;
    }
    std::optional<Json> params;
    if (auto it = parsed->find("params"); it != parsed->end()) params = std::move(*it);

    auto [key, open] = flight->begin(std::move(id), runtime.executor());
    auto call = arriving_call(boot, method->get<std::string>(), std::move(params),
                              std::move(repeated), open->give_up, open->after_answer);
    // On its own strand, as spawn_detached starts a task, with the call's
    // stop signal bound to it.
    auto strand = open->strand;
    auto& stop = open->stop;
    asio::co_spawn(strand, serve_call(out, flight, key, open, std::move(call)),
                   asio::bind_cancellation_slot(stop.slot(), [open](std::exception_ptr ep) {
                     if (ep) spdlog::warn("rpc call ended: {}", detail::exception_text(ep));
                   }));
  }
  return reader.stopped();
}

// Once the core is up: what waits for a person ends.
Task<void> stop_people_waits(std::shared_ptr<CoreBoot> boot) {
  auto v = co_await boot->state().watched().wait_until(
      [](const BootState::Value& v) { return !std::holds_alternative<BootState::Booting>(v); });
  if (v && std::holds_alternative<BootState::Ready>(*v)) {
    stop_waiting_for_people(*std::get<BootState::Ready>(*v).core);
  }
}

// Waits until every call is answered; answers true when a stop signal came
// first.
bool wait_calls(InFlight& flight, StopSignals* stop) {
  for (;;) {
    if (flight.wait_all_for(kSignalLook)) return false;
    if (stop == nullptr) continue;
    if (auto signal = stop->taken()) {
      spdlog::info("{} while calls are still open", stop_signal_name(*signal));
      return true;
    }
  }
}

}  // namespace

int run_headless(Runtime& runtime, const HeadlessOptions& options, int in_fd, int out_fd) {
  // A reader that goes away must not end the process in the middle of a
  // write to the store; writes to it simply fail.
  std::signal(SIGPIPE, SIG_IGN);
  // A large answer goes out in fewer turns of this writer and its reader
  // when the pipe holds more of it at once; a pipe that cannot grow so far
  // keeps its size.
  if (struct stat st{}; ::fstat(out_fd, &st) == 0 && S_ISFIFO(st.st_mode))
    (void)::fcntl(out_fd, F_SETPIPE_SZ, kAnswerPipeBytes);

  // A large answer's memory goes back to the system once it is out.
  auto memory = std::make_shared<MemoryReturn>(runtime.blocking_executor());
  auto out = std::make_shared<LineWriter>(out_fd,
                                          [memory](std::size_t bytes) { memory->answered(bytes); });
  auto host = std::make_shared<HeadlessHost>(out);
  std::optional<std::string> dir = options.data_dir;
  DataDirResolver resolver = [dir] { return resolve_data_dir(dir); };

  BootConfig config;
  config.executor = runtime.executor();
  config.blocking = runtime.blocking_executor();
  config.body = open_core_body(resolver, host, host, runtime.executor(),
                               runtime.blocking_executor(), runtime.connections_executor());
  config.start_services = [](const CorePtr& core) { start_core_services(core); };
  auto boot = std::make_shared<CoreBoot>(std::move(config));
  start_core(boot);

  auto flight = std::make_shared<InFlight>();
  // Calls are read on a thread of the task reactor: each starts where it
  // is read, and one that completes without waiting is answered at once,
  // with no hand-over to a thread that must first wake up.
  bool signalled = false;
  runtime.run_in_reactor(
      [&] { signalled = read_calls(runtime, options, in_fd, out, boot, flight); });

  // Nobody is left to answer a sign-in or an approval: those end now. The
  // calls at work are answered as they finish, unless a stop signal comes:
  // then what is still open after a short grace is answered cancelled.
  spawn_detached(runtime.executor(), stop_people_waits(boot), "end of waits");
  // The MCP clients' calls get the stop's grace, whatever ended the input:
  // the program must not hang on an outside client's call.
  std::optional<std::shared_future<void>> mcp_ended;
  if (auto core = boot->state().ready_core()) mcp_ended = end_mcp_calls(core, kStopGrace);
  if (!signalled) signalled = wait_calls(*flight, options.stop);
  // Each statement at work is asked to end on its server first, so that
  // its call can still answer what became of it within the grace.
  if (signalled) {
    if (auto core = boot->state().ready_core()) {
      core->ending->set(true);
      (void)stop_statement_runs(*core);
    }
  }
  if (signalled && !flight->wait_all_for(kStopGrace)) {
    const std::size_t cancelled = flight->cancel_all(*out);
    spdlog::info("{} calls still open after the stop signal were answered cancelled", cancelled);
    if (!flight->wait_all_for(kStopUnwind)) {
      spdlog::warn("a cancelled call is still inside a blocking step; ending without it");
    }
  }
  // The last boot's outcome is the exit status; an input that ended before
  // the boot did waits for it.
  auto booted = std::make_shared<std::promise<bool>>();
  auto outcome = booted->get_future();
  auto wait_boot = [](std::shared_ptr<CoreBoot> boot,
                      std::shared_ptr<std::promise<bool>> booted) -> Task<void> {
    auto v = co_await boot->state().watched().wait_until(
        [](const BootState::Value& v) { return !std::holds_alternative<BootState::Booting>(v); });
    booted->set_value(v && std::holds_alternative<BootState::Ready>(*v));
  };
  spawn_detached(runtime.executor(), wait_boot(boot, booted), "boot outcome");
  bool ready = outcome.get();
  boot->state().close();
  if (mcp_ended && mcp_ended->wait_for(kStopGrace + kMcpEndUnwind) != std::future_status::ready) {
    spdlog::warn("the MCP servers did not end in time; ending without them");
  }
  if (auto core = boot->state().ready_core()) end_core_work(*core, kCoreWorkGoodbye);
  spdlog::info("the input ended; every call is answered");
  if (!ready) {
    spdlog::error("the core did not start; ending with a failure status");
    return 1;
  }
  return 0;
}

}  // namespace rz
