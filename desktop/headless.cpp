// The windowless host: its host services, its event sink and the JSON-lines
// server on standard input and output.
#include "desktop/headless.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/error.h"
#include "base/lang.h"
#include "base/process.h"
#include "core/records/app_state.h"
#include "core/runtime/core.h"
#include "desktop/boot.h"
#include "desktop/data_dir.h"
#include "desktop/memory.h"
#include "desktop/stop_signals.h"

namespace rz {

// ---- output ---------------------------------------------------------------

void LineWriter::write(const Json& line) {
  const std::size_t bytes = put(line);
  if (written_) written_(bytes);
}

std::size_t LineWriter::put(const Json& line) {
  // The line goes out in one gathered write, its large text values from
  // where they are and the line feed with them, so that a large answer is
  // not copied into one text first.
  const TextPieces text = to_text_pieces(line);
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

std::expected<void, std::string> start_opener(std::string_view target) {
  if (target.empty()) return std::unexpected("nothing to open");
  if (target.find('\0') != std::string_view::npos) {
    return std::unexpected("the target holds a NUL character");
  }
  // xdg-open reads a leading dash as one of its own options.
  if (target.front() == '-') return std::unexpected("the target starts with a dash");

  // Its output goes to standard error: standard output carries this host's
  // lines.
  ProcessSpec spec;
  spec.argv = {"xdg-open", std::string(target)};
  spec.search_path = true;
  spec.in = ChildStream::null;
  spec.out = ChildStream::to_stderr;
  spec.reap = true;
  auto started = start_process(spec);
  if (!started) return std::unexpected("cannot start xdg-open: " + started.error().message());
  return {};
}

Result<void> HeadlessHost::open_url(std::string_view url) {
  spdlog::info("open address ({} bytes)", url.size());
  return host_outcome(start_opener(url));
}

std::optional<std::string> HeadlessHost::save_dialog(std::string_view, const Json&) {
  spdlog::info("save dialog: no window, answered cancelled");
  return std::nullopt;
}

std::optional<std::string> HeadlessHost::open_dialog(const Json&) {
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
  return host_outcome(start_opener(abs->string()));
}

Result<void> HeadlessHost::reveal_path(std::string_view path) {
  auto abs = absolute_path(path);
  if (!abs) return fail(ErrorCode::internal, abs.error());
  auto folder = abs->parent_path();
  spdlog::info("reveal {} (opening its folder)", abs->string());
  return host_outcome(start_opener(folder.string()));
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

// Counts the calls that have not been answered yet.
class InFlight {
 public:
  void begin() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return count_ < kMaxCallsInFlight; });
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(m_);
      --count_;
    }
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

struct CallDone {
  std::shared_ptr<InFlight> flight;
  ~CallDone() { flight->end(); }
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

Json bad_request(const Json& id, std::string message) {
  return answer_line(id, fail(RpcError::make(ErrorCode::bad_request, std::move(message))));
}

Task<void> serve_call(std::shared_ptr<LineWriter> out, std::shared_ptr<InFlight> flight, Json id,
                      Task<Result<Json>> call) {
  CallDone done{std::move(flight)};
  Result<Json> r = Json(nullptr);
  try {
    r = co_await std::move(call);
  } catch (const std::exception& e) {
    r = fail(RpcError::make(ErrorCode::internal, e.what()));
  } catch (...) {
    r = fail(RpcError::msg(ErrorCode::internal, "the call ended abnormally"));
  }
  out->write(answer_line(std::move(id), std::move(r)));
}

// Where a call line holds its parameters.
const std::vector<std::string> kParamsPath{"params"};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Reads the calls of the input, one line at a time, and starts each.
void read_calls(Runtime& runtime, const HeadlessOptions& options, int in_fd,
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
      out->write(bad_request(
          nullptr, tr("请求不是有效的 JSON：", "the request is not valid JSON: ") + why.what));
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

    flight->begin();
    auto call =
        arriving_call(boot, method->get<std::string>(), std::move(params), std::move(repeated));
    spawn_detached(runtime.executor(), serve_call(out, flight, std::move(id), std::move(call)),
                   "rpc call");
  }
}

}  // namespace

int run_headless(Runtime& runtime, const HeadlessOptions& options, int in_fd, int out_fd) {
  // A reader that goes away must not end the process in the middle of a
  // write to the store; writes to it simply fail.
  std::signal(SIGPIPE, SIG_IGN);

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
  config.body =
      open_core_body(resolver, host, host, runtime.executor(), runtime.blocking_executor());
  config.start_services = [](const CorePtr& core) { start_core_services(core); };
  auto boot = std::make_shared<CoreBoot>(std::move(config));
  start_core(boot);

  auto flight = std::make_shared<InFlight>();
  // Calls are read on a thread of the task reactor: each starts where it
  // is read, and one that completes without waiting is answered at once,
  // with no hand-over to a thread that must first wake up.
  runtime.run_in_reactor([&] { read_calls(runtime, options, in_fd, out, boot, flight); });

  flight->wait_all();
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
  spdlog::info("the input ended; every call is answered");
  if (!ready) {
    spdlog::error("the core did not start; ending with a failure status");
    return 1;
  }
  return 0;
}

}  // namespace rz
