// One Redis connection over Asio: TCP, optionally TLS with the context the
// engine's TLS decision made (so the probe's verdict holds on the session
// too), authentication, and commands one at a time or pipelined.
//
// A connection is used by one task at a time. Its position in the stream
// is known only after complete exchanges; after any EngineError it must be
// dropped, never reused.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "engines/errors.h"
#include "engines/redis/reply.h"
#include "engines/redis/resp.h"

namespace rz {

struct RedisTls {
  std::shared_ptr<asio::ssl::context> context;  // made by tls_client_config
  std::string server_name;                      // without brackets
  bool server_name_is_ip = false;
};

struct RedisParams {
  std::string host;
  std::uint16_t port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Bounds each wait of the set-up, and the wait for a pool permit.
  std::chrono::milliseconds timeout{15000};
  std::optional<RedisTls> tls;
};

// The AUTH command a connect sends, or none. A named user other than
// "default" always authenticates, an empty password included, so that a
// nopass ACL user never runs as the default user.
std::optional<std::vector<std::string>> redis_auth_command(const RedisParams& params);

class RespConn {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<Tcp>;

  explicit RespConn(Tcp tcp);
  RespConn(std::unique_ptr<Tls> tls);
  ~RespConn();
  RespConn(const RespConn&) = delete;
  RespConn& operator=(const RespConn&) = delete;

  // One command and its one reply; an Error reply is a normal answer.
  Task<EngineResult<RespReply>> roundtrip(std::vector<std::string> args);
  Task<EngineResult<RespReply>> call(std::vector<std::string_view> args);
  // One command whose reply is read under `budget`; `truncated` tells
  // whether the budget cut anything. Later replies are read as before.
  struct BudgetedReply {
    RespReply reply;
    bool truncated = false;
  };
  Task<EngineResult<BudgetedReply>> roundtrip_within(std::vector<std::string> args,
                                                     ReplyBudget budget);
  // Every command written before one flush, then the replies in order.
  Task<EngineResult<std::vector<RespReply>>> pipeline(std::vector<std::vector<std::string>> cmds);
  // The same for `count` commands already encoded one after the other
  // (encode_resp_command).
  Task<EngineResult<std::vector<RespReply>>> pipeline_encoded(std::string commands,
                                                              std::size_t count);
  // SELECT unless `db` is already selected; an Error reply is Query.
  Task<EngineResult<void>> select_db(std::int32_t db);

  std::int32_t db() const { return db_; }
  bool encrypted() const { return tls_ != nullptr; }

 private:
  Task<EngineResult<void>> flush();
  Task<EngineResult<RespReply>> read_reply();
  // The next reply if the buffer holds all of it, or its fault; none when
  // more bytes are needed.
  std::optional<EngineResult<RespReply>> buffered_reply();
  // Reads what the socket has into the emptied buffer.
  Task<EngineResult<void>> fill();

  std::optional<Tcp> tcp_;
  std::unique_ptr<Tls> tls_;
  std::string out_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  RespReader reader_;
  std::int32_t db_ = 0;
};

// What a connect checks after authenticating. `no_ping` is for a side
// connection to a server that may be busy with a script, which answers
// PING with BUSY but still takes AUTH and the script kills.
enum class RedisConnectCheck : std::uint8_t { ping, no_ping };

// Opens, secures, authenticates and (unless told not to) pings one
// connection.
Task<EngineResult<std::unique_ptr<RespConn>>> redis_connect(
    RedisParams params, RedisConnectCheck check = RedisConnectCheck::ping);

// Runs `task` for at most `limit`; Timeout when it runs out (the task is
// cancelled, and whatever connection it used must be dropped).
template <typename T>
Task<EngineResult<T>> with_time_limit(std::chrono::steady_clock::duration limit,
                                      Task<EngineResult<T>> task);

}  // namespace rz

#include "engines/redis/conn_inl.h"
