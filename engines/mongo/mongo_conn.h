// A MongoDB connection: the driver settings made from a connection's
// settings, the engine's driver clients, and connect.
//
// The driver's clients are single-threaded (that is what lets us plug our
// own transport in), so the engine keeps a few of them and lends one to
// each call; every call runs on the blocking pool under a deadline that
// its client's transport enforces.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/mongo/mongo_transport.h"
#include "engines/tls.h"

namespace rz {

struct UriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using MongoUri = std::unique_ptr<mongoc_uri_t, UriFree>;

// The hosted service's domains; a server under them is a hosted one.
inline constexpr std::string_view kHostedSuffixes[] = {".mongodb.net", ".mongodb-dev.net"};
bool hosted_service_name(std::string_view name);

// The connection string of an SRV connection: user information and the
// sign-in database percent-encoded, the host checked to be a bare name.
EngineResult<std::string> mongo_srv_string(const ConnectSpec& spec);
// The driver settings of a connection before its TLS step: the seed (or
// the SRV string), replica set, direct connection, credential, application
// name and time-outs. TLS is left off here: our transport speaks it.
EngineResult<MongoUri> mongo_uri(const ConnectSpec& spec);

class MongoClients;

// One driver client lent to one call; given back when the lease ends.
class MongoLease {
 public:
  MongoLease(std::shared_ptr<MongoClients> owner, mongoc_client_t* client,
             std::unique_ptr<MongoLink> link);
  MongoLease(MongoLease&&) noexcept = default;
  MongoLease& operator=(MongoLease&&) noexcept = default;
  ~MongoLease();

  mongoc_client_t* get() const { return client_; }
  MongoLink& link() const { return *link_; }

 private:
  std::shared_ptr<MongoClients> owner_;
  mongoc_client_t* client_ = nullptr;
  std::unique_ptr<MongoLink> link_;
};

class MongoClients : public std::enable_shared_from_this<MongoClients> {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  MongoClients(MongoUri uri, std::shared_ptr<const MongoTransport> transport);
  ~MongoClients();
  MongoClients(const MongoClients&) = delete;
  MongoClients& operator=(const MongoClients&) = delete;

  // An idle client or a new one (blocking: on the blocking pool only).
  EngineResult<MongoLease> lease();
  const mongoc_uri_t* uri() const { return uri_.get(); }
  // The replica set the settings name, for error texts.
  std::optional<std::string> set_name() const;

 private:
  friend class MongoLease;
  void give_back(mongoc_client_t* client, std::unique_ptr<MongoLink> link);

  MongoUri uri_;
  std::shared_ptr<const MongoTransport> transport_;
  std::mutex m_;
  std::vector<std::pair<mongoc_client_t*, std::unique_ptr<MongoLink>>> idle_;
};

struct MongoEngine {
  std::shared_ptr<MongoClients> clients;
  std::string database;  // the connection's default database
  std::chrono::milliseconds timeout{15000};
  Executor blocking;
};

std::shared_ptr<MongoEngine> mongo_state(const EnginePtr& engine);

// Runs `work` with a lent client on the blocking pool, under `deadline`:
// a call still running then fails with Timeout, a certificate refused on
// the way fails with that refusal.
template <typename T>
using MongoWork = std::function<EngineResult<T>(mongoc_client_t*)>;

template <typename T>
Task<EngineResult<T>> mongo_blocking(std::shared_ptr<MongoClients> clients, Executor blocking,
                                     MongoLink::Clock::time_point deadline, MongoWork<T> work);

// Runs a command document on `database` and gives its reply in relaxed
// Extended JSON; a failure through mongo_error with the set's name.
EngineResult<Json> mongo_command_json(mongoc_client_t* client, const MongoClients& clients,
                                      const std::string& database, const bson_t& command);

// Makes the driver ready once per process.
void mongo_init_once();

// The whole connect: settings, TLS step, the first client, buildInfo
// (bounded by the time-out plus 5 s), the topology and hosted-service
// checks, and the capabilities.
Task<EngineResult<EnginePtr>> mongo_engine_connect(ConnectSpec spec, Executor blocking,
                                                   TrustAnchors anchors = default_trust_anchors());

// The transport of an SRV connection (no probe is made: the members come
// from DNS): its proxy, TLS unless disabled, checked against the system
// roots or, with a pin, the pin on every member; and its summary.
TlsSummary srv_transport(const ConnectSpec& spec, const TrustAnchors& anchors,
                         MongoTransport& transport);

// Server facts from the replies of connect ("0.0" without a version text).
ServerInfo mongo_server_info(const Json& build_info, const std::optional<Json>& hello, bool atlas,
                             TlsSummary tls);

// ---- template ----

template <typename T>
Task<EngineResult<T>> mongo_blocking(std::shared_ptr<MongoClients> clients, Executor blocking,
                                     MongoLink::Clock::time_point deadline, MongoWork<T> work) {
  auto job = [clients, deadline, work = std::move(work)]() -> EngineResult<T> {
    auto lease = clients->lease();
    if (!lease) return std::unexpected(lease.error());
    lease->link().set_deadline(deadline);
    auto out = work(lease->get());
    const bool late = lease->link().past_deadline();
    lease->link().set_deadline(std::nullopt);
    if (auto refusal = lease->link().take_refusal(); refusal && !out) {
      return std::unexpected(std::move(*refusal));
    }
    if (!out && late && out.error().kind != EngineErrorKind::Auth) {
      return std::unexpected(EngineError::timeout());
    }
    return out;
  };
  co_return co_await run_blocking(blocking, std::move(job));
}

}  // namespace rz
