// Our own transport under the MongoDB driver. The driver asks a stream
// initiator for every connection it opens (the first one and every replica
// set member it discovers later); ours connects over TCP, through the
// connection's SOCKS5 proxy when it has one, and speaks TLS itself, so that
// every member's certificate is checked against the TLS step's decision
// (the pin, or the trusted roots for the member's own name, and for the
// seed host the name its certificate must carry) and a refused certificate
// ends that connection before the driver sends a byte.
//
// Each driver client has one MongoLink: the deadline of the call it is
// running, which every read, write and connect of its streams respects, so
// that a call on the blocking pool ends by its deadline whatever the
// driver's own socket time-out is.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engines/errors.h"
#include "engines/model.h"
#include "engines/tls.h"

namespace rz {

struct MongoTransport {
  std::optional<SocksProxy> proxy;
  bool tls = false;
  // The certificate check of every TLS connection: the pin when set, else
  // the roots and the member's name.
  std::optional<std::string> pinned;
  std::shared_ptr<const RootSet> roots;
  // The host the connection names, and the name its certificate carries
  // (a tunnel reaches the server as 127.0.0.1 under its own name).
  std::string seed_host;
  std::string seed_name;
  std::chrono::milliseconds connect_timeout{15000};
  std::shared_ptr<SSL_CTX> ctx;  // with tls: verification is ours, after the handshake
};

// Whether a server at host:port answers a plain hello in the wire
// protocol within `limit`: true when it did, false when it answered
// anything else, closed, or said nothing in time (a TLS-only server).
EngineResult<bool> mongo_answers_plain(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit);

// Makes the TLS context of a transport (TLS 1.2 and later).
EngineResult<void> prepare_transport(MongoTransport& transport);

class MongoLink {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MongoLink(std::shared_ptr<const MongoTransport> transport)
      : transport_(std::move(transport)) {}

  const MongoTransport& transport() const { return *transport_; }
  void set_deadline(std::optional<Clock::time_point> deadline);
  std::optional<Clock::time_point> deadline() const;
  bool past_deadline() const;

  // The last certificate refusal of a connection of this client, taken out.
  std::optional<EngineError> take_refusal();
  void note_refusal(EngineError e);

 private:
  std::shared_ptr<const MongoTransport> transport_;
  std::atomic<Clock::rep> deadline_{0};  // 0: none
  std::mutex m_;
  std::optional<EngineError> refusal_;
};

// The initiator to install with mongoc_client_set_stream_initiator; its
// user data is the client's MongoLink.
mongoc_stream_t* mongo_stream_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                        void* user_data, bson_error_t* error);

}  // namespace rz
