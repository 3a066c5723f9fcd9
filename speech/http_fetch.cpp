/*
 * Runs one GET on a thread of its own and hands the body to a pull-style reader through a bounded
 * queue. The transfer's sink pushes pieces into a shared Flow and blocks while the queue is full;
 * NetBody::read takes bytes out and wakes it. http_fetch returns once the status is known, so the
 * body may still be arriving when the caller gets it. Destroying the body abandons the transfer
 * and joins its thread.
 */
#include "speech/http_fetch.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "net/http.h"

namespace rz::speech {
namespace {

// The one agent of the speech module: a pool of its own, so that a body
// that waits for its reader holds up no other transfer of the program.
net::HttpClient& agent() {
  static net::HttpClient client;
  return client;
}

// Pieces travel from the transfer to the reader through this; at most
// kAhead bytes wait at a time.
constexpr std::size_t kAhead = 4u << 20;

// The mutex guards the other fields. One condition variable serves both directions, so each side
// rechecks its own condition after a wake. A status of 0 means that no answer has come yet.
struct Flow {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t waiting = 0;
  std::size_t consumed = 0;  // of the first piece
  long status = 0;
  bool ended = false, abandoned = false;
  std::optional<std::string> failure;
};

class NetBody final : public BodyReader {
 public:
  NetBody(std::shared_ptr<Flow> flow, std::thread transfer)
      : flow_(std::move(flow)), transfer_(std::move(transfer)) {}
  ~NetBody() override { abandon(); }

  // Blocks until a piece or the end arrives. Queued bytes are delivered before a failure is
  // reported, and 0 marks the end, so the caller should pass a room above 0.
  std::expected<std::size_t, std::string> read(char* into, std::size_t room) override {
    std::unique_lock lock(flow_->mutex);
    flow_->changed.wait(lock, [&] { return !flow_->pieces.empty() || flow_->ended; });
    if (flow_->pieces.empty()) {
      if (flow_->failure) return std::unexpected(*flow_->failure);
      return 0;
    }
    std::size_t n = 0;
    // With pieces of 5 and 10 bytes and room for 8, this copies 5, drops the first piece, copies 3
    // and leaves consumed at 3.
    while (n < room && !flow_->pieces.empty()) {
      auto& front = flow_->pieces.front();
      std::size_t k = std::min(room - n, front.size() - flow_->consumed);
      std::copy_n(front.data() + flow_->consumed, k, into + n);
      n += k;
      flow_->consumed += k;
      if (flow_->consumed == front.size()) {
        flow_->pieces.pop_front();
        flow_->consumed = 0;
      }
    }
    flow_->waiting -= n;
    lock.unlock();
    flow_->changed.notify_all();
    return n;
  }

  // The flag and the wake must come before the join, or a sink waiting on a full queue would keep
  // the join from returning. A second call finds nothing to join.
  void abandon() {
    {
      std::lock_guard lock(flow_->mutex);
      flow_->abandoned = true;
    }
    flow_->changed.notify_all();
    if (transfer_.joinable()) transfer_.join();
  }

 private:
  std::shared_ptr<Flow> flow_;
  std::thread transfer_;
};

}  // namespace

std::expected<FetchAnswer, std::string> http_fetch(const std::string& url, std::uint64_t offset) {
  auto flow = std::make_shared<Flow>();
  net::HttpRequest req;
  req.url = url;
  req.user_agent = std::string(kSpeechUserAgent);
  if (offset > 0) req.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  req.connect_limit = std::chrono::seconds(20);
  req.stall_limit = std::chrono::seconds(60);
  req.max_redirects = 5;
  req.plain_http_redirects = true;
  req.environment_proxy = false;
  req.body_cap = std::numeric_limits<std::size_t>::max();
  req.sink = [flow](long status, const net::Headers&, std::string_view piece) {
    std::unique_lock lock(flow->mutex);
    flow->status = status;
    // The limit is tested before the piece is added, so the queue can pass kAhead by one piece,
    // and a piece larger than kAhead still gets through.
    flow->changed.wait(lock, [&] { return flow->waiting < kAhead || flow->abandoned; });
    if (flow->abandoned) return false;
    if (!piece.empty()) {
      flow->pieces.emplace_back(piece);
      flow->waiting += piece.size();
    }
    lock.unlock();
    flow->changed.notify_all();
    return true;
  };
  std::thread transfer([flow, req = std::move(req)]() mutable {
    auto reply = agent().fetch_blocking(std::move(req));
    {
      std::lock_guard lock(flow->mutex);
      if (!reply) {
        if (!flow->abandoned) flow->failure = reply.error().text();
      } else if (flow->status == 0) {
        flow->status = reply->status;
      }
      flow->ended = true;
    }
    flow->changed.notify_all();
  });
  auto body = std::make_unique<NetBody>(flow, std::move(transfer));
  long status = 0;
  {
    std::unique_lock lock(flow->mutex);
    flow->changed.wait(lock, [&] { return flow->status != 0 || flow->ended; });
    status = flow->status;
    if (status == 0) {
      std::string why = flow->failure.value_or("no answer");
      // abandon() locks the same mutex, so it must be free here; the fault text was copied while
      // it was held.
      lock.unlock();
      body->abandon();
      return std::unexpected(why);
    }
  }
  if (status >= 400) {
    body->abandon();
    return std::unexpected("the download server answered " + std::to_string(status));
  }
  // The flag tells the caller whether the body starts at the offset: a server may ignore Range and
  // send everything with a 200.
  return FetchAnswer{std::move(body), status == 206};
}

}  // namespace rz::speech
