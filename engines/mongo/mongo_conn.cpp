/*
 * Turns connection settings into driver settings, settles TLS before the driver opens anything,
 * and keeps a pool of driver clients lent to one call at a time. Connecting builds the URI, fills
 * in a transport description, then runs buildInfo and the later checks through leases on that
 * pool. A client is paired with its own link, which carries the deadline of the current call, and
 * the two move together from pool to lease and back. The transport must be complete before the
 * pool is made, because the pool's clients share it read-only.
 */
#include "engines/mongo/mongo_conn.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/text.h"
#include "engines/cells.h"
#include "engines/mongo/mongo_errors.h"
#include "engines/mongo/mongo_results.h"

namespace rz {

namespace {

using Clock = MongoLink::Clock;

constexpr std::string_view kAppName = "Rozuzover";
// A TLS-only server says nothing to a plain hello or closes at once; this
// bounds how long the plain check waits before the TLS probe goes on.
constexpr std::chrono::milliseconds kPlainCheckLimit{5000};

// A host name as it may stand in a connection string: letters, digits and
// "-._", and for an address ":" and "[]"; SRV names may also carry "," so
// that the driver reports several hosts itself. Everything else ("/", "?",
// "&", "@", "=", "%", blanks) could add options or credentials.
bool uri_safe_host(std::string_view host, bool srv) {
  // all_of is true for an empty range, so an empty host has to be refused separately.
  if (host.empty()) return false;
  // For example, "a,b" passes for an SRV name and fails for a plain host, while "h/?x=1" fails for
  // both at the slash.
  return std::all_of(host.begin(), host.end(), [srv](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '[' ||
           c == ']' || (srv && c == ',');
  });
}

// The driver takes its time-outs as 32-bit integers, so a longer limit is capped instead of
// wrapping round: 3,000,000,000 ms becomes 2,147,483,647.
std::int32_t millis_i32(std::chrono::milliseconds d) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(d.count(), INT32_MAX));
}

// Users are looked up in admin unless the settings name another database; the connection's default
// database plays no part in this.
std::string auth_source(const ConnectSpec& spec) {
  return option_text(spec, "authSource").value_or("admin");
}

EngineError bad_host(const ConnectSpec& spec) {
  return EngineError::connect("invalid host name \"" + spec.host + "\"");
}

}  // namespace

void mongo_init_once() {
  static std::once_flag once;
  // Connects that start together wait here until the first has finished, so none of them uses the
  // driver half initialised.
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines (its debug notes, warnings about sessions
    // it could not end) are not ours to print; its failures reach us as
    // errors.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  });
}

bool hosted_service_name(std::string_view name) {
  // The suffixes begin with a dot, so "a.mongodb.net" matches but "amongodb.net" does not.
  return std::any_of(std::begin(kHostedSuffixes), std::end(kHostedSuffixes),
                     [name](std::string_view s) { return name.ends_with(s); });
}

EngineResult<std::string> mongo_srv_string(const ConnectSpec& spec) {
  if (!uri_safe_host(spec.host, true)) return engine_fail(bad_host(spec));
  std::string userinfo;
  // A password without a user is left out. A password that is set but empty still adds its colon,
  // so user "ann" gives "ann:@", whereas no password at all gives "ann@".
  if (present(spec.user)) {
    userinfo = encode_userinfo(*spec.user);
    if (spec.password) userinfo += ":" + encode_userinfo(*spec.password);
    userinfo += "@";
  }
  return "mongodb+srv://" + userinfo + spec.host +
         "/?authSource=" + encode_userinfo(auth_source(spec));
}

EngineResult<MongoUri> mongo_uri(const ConnectSpec& spec) {
  // Must come before the first driver call, and every connect passes through here before it makes
  // a client.
  mongo_init_once();
  const bool srv = option_bool(spec, "srv").value_or(false);
  bson_error_t error{};
  MongoUri uri;
  if (srv) {
    auto text = mongo_srv_string(spec);
    if (!text) return std::unexpected(text.error());
    // The text is only parsed at this point; the SRV and TXT lookups happen when a client is made
    // from the URI.
    uri.reset(mongoc_uri_new_with_error(text->c_str(), &error));
    if (!uri) return engine_fail(EngineError::connect(error.message));
  } else {
    if (!uri_safe_host(spec.host, false)) return engine_fail(bad_host(spec));
    std::string host = spec.host;
    // A colon in a plain host marks an IPv6 address, which needs brackets to keep it apart from
    // the port: "::1" with port 27017 is written as "[::1]:27017". A host already in brackets is
    // left alone.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    const std::string text = "mongodb://" + host + ":" + std::to_string(spec.port) + "/";
    uri.reset(mongoc_uri_new_with_error(text.c_str(), &error));
    if (!uri) return engine_fail(EngineError::connect(error.message));
    // Replica set and direct connection are read for plain connections only; an SRV connection
    // takes its members from DNS.
    const auto replica_set = option_text(spec, "replicaSet");
    if (replica_set &&
        !mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, replica_set->c_str())) {
      return engine_fail(EngineError::connect("invalid replica set name"));
    }
    // Without a set name the driver talks to exactly the host given, even if that host belongs to
    // a set. Naming a set turns on discovery of its members, unless the settings say otherwise.
    const bool direct = option_bool(spec, "directConnection").value_or(!replica_set.has_value());
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, direct);
    // The credential goes in through setters, not through the connection string, so it needs no
    // percent-encoding here, unlike in the SRV string.
    if (present(spec.user)) {
      if (!mongoc_uri_set_username(uri.get(), spec.user->c_str()) ||
          (spec.password && !mongoc_uri_set_password(uri.get(), spec.password->c_str())) ||
          !mongoc_uri_set_auth_source(uri.get(), auth_source(spec).c_str())) {
        return engine_fail(
            EngineError::connect("user name, password or authSource is not valid text"));
      }
    }
  }
  // From here on the settings apply to both kinds of connection. One limit bounds both opening a
  // socket and finding a usable server.
  const auto limit = millis_i32(spec.time_limit());
  mongoc_uri_set_appname(uri.get(), std::string(kAppName).c_str());
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, limit);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, limit);
  // Our transport speaks TLS; the driver must not wrap it a second time.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, false);
  return uri;
}

// ---- clients ----

namespace {

// Ending a client says goodbye to the server (endSessions) over its open
// connections; a server that has stopped answering must not hold whoever
// drops the engine (a reactor thread, perhaps) for the driver's socket
// time-out.
constexpr std::chrono::milliseconds kGoodbyeLimit{1000};

// The deadline goes on the link first, because destroying the client still sends through it. The
// link must outlive the client, so the caller lets go of it only after this returns.
void end_client(mongoc_client_t* client, MongoLink& link, Clock::time_point by) {
  link.set_deadline(by);
  mongoc_client_destroy(client);
}

}  // namespace

MongoLease::MongoLease(std::shared_ptr<MongoClients> owner, mongoc_client_t* client,
                       std::unique_ptr<MongoLink> link)
    : owner_(std::move(owner)), client_(client), link_(std::move(link)) {}

MongoLease::~MongoLease() {
  // A lease that was moved from has no owner left, so only the last holder returns the client.
  if (owner_ && client_) owner_->give_back(client_, std::move(link_));
}

MongoClients::MongoClients(MongoUri uri, std::shared_ptr<const MongoTransport> transport)
    : uri_(std::move(uri)), transport_(std::move(transport)) {}

MongoClients::~MongoClients() {
  const auto by = Clock::now() + kGoodbyeLimit;  // one limit for all of them
  // No lock is needed: each lease shares ownership of the pool, so once this runs no lease is left
  // that could give a client back.
  for (auto& [client, link] : idle_) end_client(client, *link, by);
}

EngineResult<MongoLease> MongoClients::lease() {
  {
    std::lock_guard lock(m_);
    // The client returned last is lent first, so under light load the same open connections are
    // used again.
    if (!idle_.empty()) {
      auto [client, link] = std::move(idle_.back());
      idle_.pop_back();
      return MongoLease(shared_from_this(), client, std::move(link));
    }
  }
  // Clients are made outside the lock, since this can block on DNS and would otherwise hold up
  // calls that only want an idle client.
  bson_error_t error{};
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri_.get(), &error);
  if (!client) return engine_fail(EngineError::connect(error.message));
  // With version 2 of the error API, server errors come in a domain of their own, so their codes
  // cannot be mistaken for the driver's codes.
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  auto link = std::make_unique<MongoLink>(transport_);
  // The driver keeps this raw pointer for as long as the client lives. Moving the unique_ptr
  // between lease and pool leaves the link's address unchanged, so the pointer stays valid.
  mongoc_client_set_stream_initiator(client, mongo_stream_initiator, link.get());
  return MongoLease(shared_from_this(), client, std::move(link));
}

void MongoClients::give_back(mongoc_client_t* client, std::unique_ptr<MongoLink> link) {
  {
    std::lock_guard lock(m_);
    // If five leases end while the pool is empty, four clients are kept and the fifth is ended.
    if (idle_.size() < kMaxIdle) {
      idle_.emplace_back(client, std::move(link));
      return;
    }
  }
  // The goodbye may wait on the network, so it runs after the lock is released.
  end_client(client, *link, Clock::now() + kGoodbyeLimit);
}

std::optional<std::string> MongoClients::set_name() const {
  const char* name = mongoc_uri_get_replica_set(uri_.get());
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

std::shared_ptr<MongoEngine> mongo_state(const EnginePtr& engine) {
  // Gives null both for a missing engine and for an engine of another database kind, so callers
  // need only one check.
  if (!engine) return nullptr;
  if (auto* s = std::get_if<std::shared_ptr<MongoEngine>>(&engine->client)) return *s;
  return nullptr;
}

EngineResult<Json> mongo_command_json(mongoc_client_t* client, const MongoClients& clients,
                                      const std::string& database, const bson_t& command) {
  bson_t reply;
  bson_error_t error{};
  const bool ok =
      mongoc_client_command_simple(client, database.c_str(), &command, nullptr, &reply, &error);
  // The reply is set up by the driver on failure too, and the error text may draw on it, so it is
  // destroyed only after the result has been built.
  EngineResult<Json> out = ok ? EngineResult<Json>(document_relaxed_json(reply))
                              : std::unexpected(mongo_error(error, &reply, clients.set_name()));
  bson_destroy(&reply);
  return out;
}

// ---- connect ----

ServerInfo mongo_server_info(const Json& build_info, const std::optional<Json>& hello, bool atlas,
                             TlsSummary tls) {
  ServerInfo info;
  info.kind = EngineKind::Mongo;
  // Stands when buildInfo has no version text, so the parse below still has something to read.
  info.version = "0.0";
  if (build_info.is_object()) {
    if (auto it = build_info.find("version"); it != build_info.end() && it->is_string()) {
      info.version = it->get<std::string>();
    }
  }
  std::tie(info.major, info.minor) = parse_version(info.version);
  info.tls = std::move(tls);
  bool transactions = false;
  if (hello && hello->is_object()) {
    const auto msg = hello->find("msg");
    // Transactions need a replica set member, which reports setName, or a mongos router, which
    // reports msg "isdbgrid". A standalone server reports neither, and a missing hello counts as
    // no.
    transactions = hello->contains("setName") ||
                   (msg != hello->end() && msg->is_string() && *msg == "isdbgrid");
  }
  for (const char* yes : {"structure", "explain", "multi_db", "vector"}) info.caps[yes] = true;
  for (const char* no : {"routines", "triggers"}) info.caps[no] = false;
  info.caps["transactions"] = transactions;
  info.caps["atlas"] = atlas;
  return info;
}

namespace {

// Sends {name: 1} to the admin database, the form shared by the parameterless commands that
// connect uses.
EngineResult<Json> run_simple(mongoc_client_t* client, const MongoClients& clients,
                              const char* name) {
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, name, 1);
  auto out = mongo_command_json(client, clients, "admin", cmd);
  bson_destroy(&cmd);
  return out;
}

// The TLS decision of a plain (non-SRV) connection.
Task<EngineResult<TlsDecision>> plain_tls_step(ConnectSpec spec, Executor blocking,
                                               TrustAnchors anchors) {
  // A probe that opens with a TLS handshake cannot tell a plain server
  // from a broken one, so under prefer a plain hello is tried first, as
  // for the other servers that answer in plain text.
  if (effective_tls_mode(spec) == TlsMode::Prefer) {
    // A 15 s connection limit gives a 5 s plain check, and a 3 s limit keeps its 3 s.
    const auto limit = std::min(spec.time_limit(), kPlainCheckLimit);
    // The check runs on another thread, so it copies the host and port instead of referring to the
    // coroutine's spec.
    auto check = [host = spec.host, port = spec.port, limit] {
      return mongo_answers_plain(host, port, limit);
    };
    auto plain = co_await run_blocking(blocking, std::move(check));
    // Only a time-out leads on to the TLS probe, because a silent server may be waiting for a
    // handshake. Other failures end the connect here. A check that succeeds but says "not plain"
    // also goes on to TLS.
    if (!plain && plain.error().kind != EngineErrorKind::Timeout) {
      co_return std::unexpected(plain.error());
    }
    if (plain && *plain) {
      ProbeOutcome outcome{false, "server answered in plain text", {}};
      co_return decide_tls(spec, outcome, anchors);
    }
  }
  co_return co_await negotiate_tls(blocking, std::move(spec), TlsProbe::Https, std::move(anchors));
}

}  // namespace

TlsSummary srv_transport(const ConnectSpec& spec, const TrustAnchors& anchors,
                         MongoTransport& transport) {
  transport.proxy = spec.proxy;
  // The proxy is set before this return because it is needed without TLS as well.
  if (effective_tls_mode(spec) == TlsMode::Disable) return TlsSummary{};
  transport.tls = true;
  transport.roots = anchors.system;
  // A pin is the user's decision about the server's certificate: it holds
  // on every member the SRV records give, not only on a probe.
  if (spec.pinned_cert) {
    // The pin is brought to its normal form once, and that same form goes into both the transport
    // and the summary.
    if (auto pin = normalize_pin(*spec.pinned_cert); !pin.empty()) {
      transport.pinned = pin;
      return TlsSummary{"pinned", pin, true};
    }
  }
  return TlsSummary{"ca", std::nullopt, true};
}

Task<EngineResult<EnginePtr>> mongo_engine_connect(ConnectSpec spec, Executor blocking,
                                                   TrustAnchors anchors) {
  const auto limit = spec.time_limit();
  auto uri = mongo_uri(spec);
  if (!uri) co_return std::unexpected(uri.error());
  const bool srv = option_bool(spec, "srv").value_or(false);

  auto transport = std::make_shared<MongoTransport>();
  transport->connect_timeout = limit;
  transport->seed_host = spec.host;
  transport->seed_name = spec.server_name();
  TlsSummary summary;
  if (srv) {
    summary = srv_transport(spec, anchors, *transport);
  } else {
    // Receives a copy of the spec, which is still needed below for the trust, the server name and
    // the database.
    auto decision = co_await plain_tls_step(spec, blocking, anchors);
    if (!decision) co_return std::unexpected(decision.error());
    // An empty decision means plain text: the transport keeps TLS off and the summary is made from
    // the empty decision.
    if (*decision) {
      auto trust = session_trust(spec, **decision, anchors);
      if (!trust) co_return std::unexpected(trust.error());
      transport->tls = true;
      transport->pinned = trust->pinned;
      transport->roots = trust->roots;
      transport->seed_name = trust->server_name.name;
    }
    summary = tls_summary(*decision);
  }
  // Has to run while the transport can still be changed, before the pool takes it as const.
  if (auto ready = prepare_transport(*transport); !ready) co_return std::unexpected(ready.error());

  auto clients = std::make_shared<MongoClients>(std::move(*uri), transport);
  // The job captures the pool by shared pointer, so the pool outlives the job even if the
  // coroutine goes away first.
  MongoWork<Json> build_info = [clients](mongoc_client_t* c) {
    return run_simple(c, *clients, "buildInfo");
  };
  // This is the first real use of the connection, covering the socket, TLS and sign-in. With a
  // limit of 15 s the deadline is 20 s, which leaves the driver room to report its own reason
  // before the call is cut off.
  auto build = co_await mongo_blocking<Json>(
      clients, blocking, Clock::now() + limit + std::chrono::seconds(5), std::move(build_info));
  if (!build) {
    auto e = build.error();
    // A query error makes no sense to someone who has not connected yet, so it is turned into a
    // connect error with the same message. Other kinds, such as Auth or Timeout, pass unchanged.
    if (e.kind == EngineErrorKind::Query) e = EngineError::connect(std::move(e.message));
    co_return std::unexpected(std::move(e));
  }
  MongoWork<std::optional<Json>> topology =
      [clients](mongoc_client_t* c) -> EngineResult<std::optional<Json>> {
    // Servers that do not know hello are asked isMaster. If both fail the job still succeeds with
    // nothing, and the connect goes on without transactions.
    if (auto h = run_simple(c, *clients, "hello")) return *h;
    if (auto m = run_simple(c, *clients, "isMaster")) return *m;
    return std::optional<Json>();
  };
  auto hello = co_await mongo_blocking<std::optional<Json>>(clients, blocking, Clock::now() + limit,
                                                            std::move(topology));
  bool atlas = hosted_service_name(spec.server_name());
  if (!atlas) {
    // Runs only when the name did not settle the matter. The command's answer is not used, only
    // whether it succeeded, so an error means "not hosted" and never fails the connect.
    MongoWork<bool> probe = [clients](mongoc_client_t* c) -> EngineResult<bool> {
      return run_simple(c, *clients, "atlasVersion").has_value();
    };
    auto answered =
        co_await mongo_blocking<bool>(clients, blocking, Clock::now() + limit, std::move(probe));
    atlas = answered && *answered;
  }

  auto state = std::make_shared<MongoEngine>();
  state->clients = clients;
  state->database = present(spec.database) ? *spec.database : "test";
  state->timeout = limit;
  state->blocking = blocking;
  auto engine = std::make_shared<Engine>();
  // A topology call that failed as a whole, for instance because no client could be leased, is
  // treated like an empty answer.
  engine->info =
      mongo_server_info(*build, hello ? *hello : std::nullopt, atlas, std::move(summary));
  engine->client = std::move(state);
  co_return EnginePtr(std::move(engine));
}

}  // namespace rz
