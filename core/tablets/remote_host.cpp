/*
 * Ties the remote host to the core. start_remote_host builds a config from the store, ticket and
 * event adapters below, opens the host and publishes it in the core's slot, where
 * running_remote_host finds it for later callers. The adapters hold the core weakly and lock it on
 * each call, so a host owned by the core's slot does not keep the core alive through them. Two
 * background tasks started with the host forward its events and follow changes of the computer's
 * name. Address overrides from the environment count only while ROZUZOVER_ALLOW_ENV is set.
 */
#include "core/tablets/remote_host.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/tablets/notices.h"
#include "core/tablets/service.h"
#include "core/tablets/tablets.h"
#include "seal/secret_bytes.h"

namespace rz {

namespace {

// Each name is the row's key and is also passed to sealing and opening, so both sides must use the
// same one.
constexpr std::string_view kStateRow = "remote_host";
constexpr std::string_view kLogRow = "remote_log";
// The maker's cloud service, unless ROZUZOVER_CLOUD moves it.
constexpr std::string_view kCloudBase = "https://cloud.rivazeru.com";

// A variable that is not valid UTF-8 counts as unset, while one set to an empty text still counts
// as set.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string cloud_base() {
  auto v = env_text("ROZUZOVER_CLOUD");
  if (v && env_text("ROZUZOVER_ALLOW_ENV")) return *v;
  return std::string(kCloudBase);
}

// Expects the part between "://" and the path. Login data goes first, up to the last '@', so
// "localhost:1@relay" is judged by "relay". Brackets are handled before the port because an IPv6
// address has colons of its own: "[::1]:8080" gives "[::1]". A missing ']' makes npos + 1 wrap to
// 0, which leaves an empty host and the answer false.
bool loopback_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') + 1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

class CoreHostStore final : public remote::HostStore {
 public:
  explicit CoreHostStore(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  Result<std::optional<remote::HostState>> load_state() override {
    auto text = open_row(kStateRow);
    if (!text) return fail(std::move(text.error()));
    // Only an absent row means a first start; a row that does not open or parse comes back as an
    // error, so the caller can tell the two apart.
    if (!*text) return std::optional<remote::HostState>();
    seal::WipeGuard wipe_text(**text);  // it holds the host key's secret
    auto state = remote::parse_state_text(**text);
    if (!state) return fail(std::move(state.error()));
    return std::optional<remote::HostState>(std::move(*state));
  }
  Result<void> save_state(const remote::HostState& state) override {
    Json j = remote::state_json(state);
    auto written = write_row(kStateRow, j);
    // The JSON is a second copy of the host key, wiped whether or not the write succeeded; that is
    // why the result is kept in `written` first.
    remote::wipe_host_key_json(j["key"]);
    return written;
  }
  Result<std::vector<remote::LogEntry>> load_log() override {
    auto text = open_row(kLogRow);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::vector<remote::LogEntry>();
    return remote::parse_log_text(**text);
  }
  Result<void> save_log(const std::vector<remote::LogEntry>& log) override {
    return write_row(kLogRow, remote::log_json(log));
  }

 private:
  Result<std::optional<std::string>> open_row(std::string_view row) {
    auto core = core_.lock();
    if (!core) return fail(ErrorCode::unavailable, "Rozuzover is shutting down");
    auto sealed = secret_read_checked(*core->store, row);
    if (!sealed) return fail(std::move(sealed.error()));
    if (!*sealed) return std::optional<std::string>();
    auto text = open_sealed_text(core->vault, **sealed, row);
    if (!text) return fail(invalid_data_error("the remote host's state does not decrypt"));
    return std::optional<std::string>(std::move(*text));
  }
  // The plain text exists twice here, as a string and as bytes. Each guard is declared after its
  // buffer, so on every return it runs before that buffer is freed.
  Result<void> write_row(std::string_view row, const Json& value) {
    auto core = core_.lock();
    if (!core) return fail(ErrorCode::unavailable, "Rozuzover is shutting down");
    auto text = json_text_for_store(value);
    if (!text) return fail(std::move(text.error()));
    seal::WipeGuard wipe_text(*text);
    std::vector<std::uint8_t> plain(text->begin(), text->end());
    seal::WipeGuard wipe_plain(plain);
    const std::string sealed = seal_sym_b64(core->vault, plain, row);
    return secret_write(*core->store, row, sealed);
  }

  std::weak_ptr<Core> core_;
};

class CoreHostAuth final : public remote::HostAuth {
 public:
  explicit CoreHostAuth(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  // The relay trusts the same session as the maker's cloud: the ticket is
  // the cloud session token itself.
  Task<remote::TicketAnswer> ticket() override {
    using K = remote::TicketAnswer::Kind;
    auto core = core_.lock();
    // Without an account record the cloud is not asked at all; a core that is gone also answers
    // signed_out.
    if (!core || !load_account_record(*core)) co_return remote::TicketAnswer{K::signed_out, {}};
    // The locked `core` stays in the coroutine's frame, so it cannot go away during this wait.
    auto session = co_await cloud_session(core);
    if (session) co_return remote::TicketAnswer{K::ticket, std::move(*session)};
    // Kept apart from other failures, so the host can tell a missing sign-in from a session that
    // could not be fetched just now.
    if (session.error().is(ErrorCode::signed_out))
      co_return remote::TicketAnswer{K::signed_out, {}};
    co_return remote::TicketAnswer{K::failure, session.error().message};
  }

 private:
  std::weak_ptr<Core> core_;
};

class CoreHostEvents final : public remote::HostEvents {
 public:
  explicit CoreHostEvents(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  void pairing_requested(remote::PairingNotice notice) override {
    auto core = core_.lock();
    if (!core) return;
    // Sent even when the core has no host to show the system notice.
    emit_event(*core, Ctx::background(), "tablets.pairing", remote::pairing_notice_json(notice));
    if (core->host) {
      core->host->notify(tr("有平板请求配对", "A tablet wants to pair"),
                         pairing_notice_body(notice.code));
    }
  }

 private:
  std::weak_ptr<Core> core_;
};

// A function-local static is created once, even when threads race to the first call, so all starts
// share this mutex.
std::mutex& start_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

RemoteHostStatus TabletsRemoteHost::status() const {
  RemoteHostStatus out;
  for (const auto& s : host_->screens()) {
    out.screens.push_back(ScreenRef{s.id, s.name, s.platform});
  }
  return out;
}

// The task gets its own shared pointer, which keeps the host alive until the push is reported even
// if the slot is emptied.
void TabletsRemoteHost::push_approval(std::string approval_id) {
  spawn_detached(ex_, approval_push_task(host_, std::move(approval_id)), "approval push");
}

namespace {

// A text as a debug listing shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test;
    // unsigned, they go through unchanged and UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, items[i]);
  }
  return out + "]";
}

// One pair gives [("a", "timeout")], an empty list gives [].
std::string debug_list(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    append_quoted(out, items[i].first);
    out += ", ";
    append_quoted(out, items[i].second);
    out += ')';
  }
  return out + "]";
}

}  // namespace

std::string push_outcome_text(std::string_view kind, std::string_view id,
                              const std::expected<remote::PushReport, std::string>& outcome) {
  std::string out = "push " + std::string(kind) + " " + std::string(id) + ": ";
  if (!outcome) return out + outcome.error();
  out += "sent " + debug_list(outcome->sent);
  out += ", failed " + debug_list(outcome->failed);
  out += ", gone " + debug_list(outcome->gone);
  return out;
}

Task<void> approval_push_task(std::shared_ptr<remote::RemoteHost> host, std::string approval_id) {
  const std::string kind(kApprovalDecisionKind);
  auto outcome = co_await host->push_and_wait(kind, approval_id, remote::PushTarget{});
  // The clone writes to the default logger's sinks under another name; the default logger itself
  // keeps its name.
  auto log = spdlog::default_logger()->clone(std::string(kTabletsLogTarget));
  const std::string text = push_outcome_text(kind, approval_id, outcome);
  if (outcome) {
    // Passed as an argument and not as the format, since ids and reasons may hold braces.
    log->info("{}", text);
  } else {
    log->warn("{}", text);
  }
}

Task<void> watch_computer_name(std::weak_ptr<Core> weak, std::chrono::milliseconds every) {
  for (;;) {
    // Sleeps first because the start has already given the host its current name.
    co_await sleep_for(every);
    Executor blocking;
    {
      auto core = weak.lock();
      if (!core) co_return;
      // A missing setting reads as off; the loop goes on, so switching access on later is noticed
      // in a later round.
      if (!kv_get<bool>(*core->store, "remote_enabled").value_or(false)) continue;
      // Only the executor leaves this block: the core is released before the name lookup, which
      // may block, and is locked again after it.
      blocking = core->blocking;
    }
    std::string name = co_await run_blocking(blocking, [] { return computer_display_name(); });
    auto core = weak.lock();
    if (!core) co_return;
    auto host = running_remote_host(*core);
    // No host, or a name that set_name does not report as changed, ends the round without an
    // event.
    if (!host || !host->set_name(name)) continue;
    spdlog::info("remote host: this computer is called {} now", host->display_name());
    const Ctx ctx = Ctx::background();
    if (auto status = tablets_status(core, ctx)) emit_event(*core, ctx, "tablets", *status);
  }
}

// An empty slot and a slot holding another kind of RemoteHost both give null.
std::shared_ptr<remote::RemoteHost> running_remote_host(const Core& core) {
  auto slot = std::dynamic_pointer_cast<TabletsRemoteHost>(core.remote.get());
  if (!slot) return nullptr;
  return slot->host();
}

std::shared_ptr<remote::HostStore> make_host_store(const CorePtr& core) {
  return std::make_shared<CoreHostStore>(core);
}
std::shared_ptr<remote::HostAuth> make_host_auth(const CorePtr& core) {
  return std::make_shared<CoreHostAuth>(core);
}
std::shared_ptr<remote::HostEvents> make_host_events(const CorePtr& core) {
  return std::make_shared<CoreHostEvents>(core);
}

std::optional<std::string> relay_override() {
  auto v = env_text("ROZUZOVER_RELAY");
  if (!v || v->empty() || !env_text("ROZUZOVER_ALLOW_ENV")) return std::nullopt;
  const auto sep = v->find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = to_ascii_lower(v->substr(0, sep));
  if (scheme == "https" || scheme == "wss") return v;
  const std::string_view rest = std::string_view(*v).substr(sep + 3);
  // Cut before the path, query or fragment, as an '@' or ':' in those would mislead loopback_host;
  // with none of them, npos keeps the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if ((scheme == "http" || scheme == "ws") && loopback_host(authority)) return v;
  return std::nullopt;
}

// An override is used as it stands, with nothing appended. The cloud address loses its trailing
// slashes first, so the result has no "//v1".
std::string relay_base_url() {
  if (auto v = relay_override()) return *v;
  std::string base = cloud_base();
  while (base.ends_with('/')) base.pop_back();
  return base + "/v1/remote";
}

// HOSTNAME wins when set, and an empty one gives "computer" without asking the system. The ending
// is cut repeatedly: "desk.local.local" becomes "desk".
std::string computer_display_name() {
  std::string name;
  if (const char* h = std::getenv("HOSTNAME")) {
    name = *h ? h : "computer";
  } else {
    // Zero-filled and one byte larger than the size passed on, so the name is terminated even if
    // the system truncates it.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) {
      name = std::string(trim_space(utf8_lossy(buf)));
    }
    if (name.empty()) name = "computer";
  }
  while (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(const CorePtr& core) {
  // Takes no lock here: the overload below does, and one thread must not lock a std::mutex twice.
  return start_remote_host(core, make_host_auth(core));
}

Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(
    const CorePtr& core, std::shared_ptr<remote::HostAuth> auth) {
  // Held from the check to the publishing in the slot, so a second caller waits and then finds the
  // running host.
  std::lock_guard turn(start_lock());
  if (auto running = running_remote_host(*core)) return running;
  // This block only logs which address applies; relay_base_url below makes the choice by the same
  // rules.
  if (auto v = env_text("ROZUZOVER_RELAY"); v && env_text("ROZUZOVER_ALLOW_ENV")) {
    if (auto taken = relay_override()) {
      spdlog::warn("remote host: the relay address comes from ROZUZOVER_RELAY: {}", *taken);
    } else {
      spdlog::warn(
          "remote host: ROZUZOVER_RELAY is ignored: only https, wss or a loopback "
          "address is taken");
    }
  }
  remote::HostConfig config;
  config.relay = relay_base_url();
  config.name = computer_display_name();
  config.auth = std::move(auth);
  config.store = make_host_store(core);
  config.handler = make_host_handler(core);
  config.events = make_host_events(core);
  auto host = remote::RemoteHost::open(core->executor, std::move(config));
  // Nothing has been published yet, so after a failure a later call can try again.
  if (!host) {
    return fail(RpcError::make(
        ErrorCode::remote,
        tr("远程访问没能启动：", "Remote access could not start: ") + host.error().message));
  }
  if ((*host)->disabled()) (*host)->set_enabled(true);
  core->remote.set(std::make_shared<TabletsRemoteHost>(*host, core->executor));
  // The subscription is made here and not inside the task, so events sent before the forwarder
  // first runs are not missed. `core` is converted to the weak pointer the task keeps.
  spawn_detached(core->work, core->executor,
                 forward_host_events((*host)->events().subscribe(), core), "host event forwarder");
  spawn_detached(core->work, core->executor, watch_computer_name(core, std::chrono::seconds(60)),
                 "computer name watcher");
  // Without an account the host is stopped but stays in the slot, so later starts return this same
  // host.
  if (!load_account_record(*core)) (*host)->stop();
  return *host;
}

}  // namespace rz
