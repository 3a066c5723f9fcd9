// The update status record, the check, the install and the periodic check.
#include "desktop/update/updater.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/lang.h"
#include "core/runtime/host.h"
#include "desktop/update/failure.h"
#include "desktop/update/fetch.h"
#include "desktop/update/program_file.h"

namespace rz::update {
namespace fs = std::filesystem;
namespace {

// Runs the self-update from check to restart. A check fetches the manifest on the blocking pool
// and keeps a newer release in `pending_`. An install copies that release, streams the download
// into a staged file, verifies it, replaces the program and restarts. Progress and outcome go
// through `change`, which edits the shared record and publishes a copy. An install needs an
// earlier check that found a release, and `busy_` keeps a second install or a new check from
// starting meanwhile.
constexpr std::int64_t kDayMs = 86'400'000;

Json error_answer(std::string text) {
  Json out = Json::object();
  out["error"] = std::move(text);
  return out;
}

Json progress_value(std::uint64_t done, std::optional<std::uint64_t> total) {
  Json p = Json::object();
  p["done"] = done;
  p["total"] = total ? Json(*total) : Json(nullptr);
  return p;
}

}  // namespace

// About fifty events per download of known size: a total of 1000 gives a step of 20. A total of 30
// divides to 0 and is raised to 1.
ProgressGate::ProgressGate(std::optional<std::uint64_t> total)
    : total_(total), step_(total ? std::max<std::uint64_t>(1, *total / 50) : 1'048'576) {}

bool ProgressGate::add(std::uint64_t piece) {
  done_ += piece;
  // With a total of 1000 and pieces of 15, the sums 15 and 45 stay quiet while 30 and 60 publish.
  // The equality test lets the final value out even when the last piece is shorter than a step.
  // `last_` is an earlier `done_`, so the unsigned subtraction cannot wrap.
  if ((total_ && done_ == *total_) || done_ - last_ >= step_) {
    last_ = done_;
    return true;
  }
  return false;
}

bool automatic_check_due(const Json& record, std::int64_t now_ms) {
  auto it = record.find("checkedAt");
  if (it == record.end() || !it->is_number_integer()) return true;
  // A negative or unrepresentable value is no time at all.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                               : it->get<std::int64_t>() < 0)
    return true;
  std::int64_t checked = it->get<std::int64_t>();
  if (checked == 0) return true;
  // A `checkedAt` ahead of the clock counts as zero elapsed, so the next check waits until the
  // clock is a full day past it.
  std::int64_t elapsed = now_ms > checked ? now_ms - checked : 0;
  // Same as at least one day: 86,399,999 ms is not due, 86,400,000 ms is.
  return elapsed > kDayMs - 1;
}

UpdateState::UpdateState(UpdaterSettings settings, Executor blocking, UpdatePublisher publish,
                         UpdaterOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      blocking_(std::move(blocking)),
      publish_(std::move(publish)) {
  // Reads `options_` through program_path(), so it must come after the member initialisers. The
  // new record has no `checkedAt`, which makes the first automatic check due.
  auto why = not_installed_reason();
  record_ = Json::object();
  record_["supported"] = true;
  record_["state"] = "idle";
  record_["current"] = settings_.version;
  record_["installable"] = !why.has_value();
  record_["why"] = why ? Json(*why) : Json(nullptr);
}

std::shared_ptr<UpdateState> UpdateState::create(UpdaterSettings settings, Executor blocking,
                                                 UpdatePublisher publish, UpdaterOptions options) {
  // The object must be owned by a shared_ptr, since the coroutines call shared_from_this(), which
  // throws without one.
  return std::make_shared<UpdateState>(std::move(settings), std::move(blocking), std::move(publish),
                                       std::move(options));
}

fs::path UpdateState::program_path() const {
  if (options_.program_path) return *options_.program_path;
  auto p = running_program_path();
  // An empty path stands for a program file that could not be determined.
  return p ? *p : fs::path();
}

std::optional<std::string> UpdateState::not_installed_reason() const {
  return rz::update::not_installed_reason(program_path());
}

std::string UpdateState::site_domain() const {
  if (!settings_.site_domain.empty()) return settings_.site_domain;
  return settings_.endpoints.empty() ? std::string() : url_host(settings_.endpoints.front());
}

std::int64_t UpdateState::now_ms() const {
  if (options_.now_ms) return options_.now_ms();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::max<std::int64_t>(0, ms);
}

Json UpdateState::update_status() const {
  Json copy;
  {
    // The lock covers only the copy. The reason is worked out afterwards, so its look at the
    // program file holds up no other change.
    std::lock_guard lock(record_mutex_);
    copy = record_;
  }
  auto why = not_installed_reason();
  copy["why"] = why ? Json(*why) : Json(nullptr);
  return copy;
}

void UpdateState::change(const std::function<void(Json&)>& change) {
  Json copy;
  {
    std::lock_guard lock(record_mutex_);
    // Runs under `record_mutex_`, which is not recursive, so a callback must not call `change` or
    // update_status().
    change(record_);
    copy = record_;
  }
  // Published from the copy after unlocking, so a publisher may ask for the status without
  // deadlock.
  if (publish_) publish_(front_end_event("app.update", std::move(copy)));
}

Result<UpdateState::Configured> UpdateState::build_updater() const {
  if (settings_.endpoints.empty())
    return fail(update_failure(FailureKind::other, "the updater has no manifest address"));
  // The key is parsed at each check, so a malformed one shows up as a failed check in the record,
  // not as a failure to start.
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return fail(std::move(key.error()));
  return Configured{*key, settings_.endpoints.front()};
}

Task<Json> UpdateState::run_action(std::string action) {
  // Held in the coroutine frame so that the object outlives every suspension, even if the caller
  // drops its pointer.
  auto self = shared_from_this();
  if (action == "check") co_return co_await self->check_for_update();
  if (action == "install") co_return co_await self->install_update();
  co_return self->update_status();
}

Task<Json> UpdateState::check_for_update() {
  auto self = shared_from_this();
  // During an install the check answers with the present record, leaving the download's state and
  // `pending_` untouched.
  if (busy_.load()) co_return update_status();

  change([](Json& r) {
    r["state"] = "checking";
    r["error"] = nullptr;
  });

  Result<std::optional<Release>> found = std::optional<Release>();
  auto config = build_updater();
  if (!config) {
    found = fail(std::move(config.error()));
  } else {
    FetchOptions fetch;
    fetch.accept = "application/json";
    fetch.overall_limit = options_.manifest_limit;
    fetch.stall_limit = options_.stall_limit;
    fetch.max_bytes = options_.max_manifest_bytes;
    fetch.allow_plain_http = options_.allow_plain_http;
    auto endpoint = config->endpoint;
    auto keys = platform_keys(options_.platform.empty() ? this_platform() : options_.platform,
                              options_.installer_kind);
    auto current = settings_.version;
    // Captures copies only, so the pool thread touches no member of this object.
    auto work = [endpoint, fetch, keys, current]() -> Result<std::optional<Release>> {
      auto reply = http_get(endpoint, fetch);
      if (!reply) return fail(std::move(reply.error()));
      std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
      return read_manifest(reply->status, body, current, keys);
    };
    found = co_await run_blocking(blocking_, std::move(work));
  }
  std::int64_t now = now_ms();

  if (!found) {
    bool held;
    {
      // A release found earlier survives a failed check: the state goes back to "available", with
      // the error beside it, and can still be installed.
      std::lock_guard lock(pending_mutex_);
      held = pending_.has_value();
    }
    auto text = update_error_text(found.error(), site_domain());
    spdlog::warn("update check failed: {}", found.error().message);
    change([&](Json& r) {
      r["state"] = held ? "available" : "failed";
      r["error"] = text;
      // A failed check counts as a check too, so the periodic task waits a day before trying
      // again.
      r["checkedAt"] = now;
    });
  } else if (!*found) {
    {
      std::lock_guard lock(pending_mutex_);
      // Drops a release found earlier, so that an install is refused once the manifest offers
      // nothing.
      pending_.reset();
    }
    change([&](Json& r) {
      r["state"] = "current";
      r["checkedAt"] = now;
      r["version"] = nullptr;
      r["notes"] = nullptr;
      r["date"] = nullptr;
    });
  } else {
    Release release = std::move(**found);
    // These values are taken before `release` is moved into `pending_` below.
    Json version = release.version;
    Json notes = release.notes ? Json(*release.notes) : Json(nullptr);
    Json date = release.date;
    {
      std::lock_guard lock(pending_mutex_);
      pending_ = Pending{std::move(release), *config};
    }
    change([&](Json& r) {
      r["state"] = "available";
      r["version"] = version;
      r["notes"] = notes;
      r["date"] = date;
      r["checkedAt"] = now;
    });
  }
  co_return update_status();
}

Task<Json> UpdateState::install_update() {
  auto self = shared_from_this();
  std::optional<Pending> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Copied, not taken: after a failed install the release is still pending and can be tried
    // again without a new check.
    pending = pending_;
  }
  if (!pending)
    co_return error_answer(
        tr("没有可安装的更新：再检查一次。", "No update to install: check again."));
  if (auto why = not_installed_reason()) co_return error_answer(*why);
  // The exchange tests and claims in one step, so of two simultaneous calls only one goes on. It
  // comes after the other refusals, which would otherwise return with the flag still set.
  if (busy_.exchange(true))
    co_return error_answer(tr("正在安装这个更新。", "The update is being installed."));

  change([](Json& r) {
    r["state"] = "downloading";
    r["error"] = nullptr;
    r["progress"] = progress_value(0, std::nullopt);
  });

  auto outcome = co_await download_and_install(std::move(*pending));
  if (outcome) co_return update_status();  // only when a test's restart returns

  // Cleared before "failed" is published, so a front end that retries on that event is not refused
  // as busy.
  busy_.store(false);
  const auto& error = outcome.error();
  spdlog::warn("update install failed: {}", error.message);
  auto text = failure_kind(error) == FailureKind::timed_out
                  ? stall_text(site_domain())
                  : update_error_text(error, site_domain());
  change([&](Json& r) {
    r["state"] = "failed";
    r["error"] = text;
    r["progress"] = nullptr;
  });
  co_return error_answer(std::move(text));
}

Task<Result<void>> UpdateState::download_and_install(Pending pending) {
  auto self = shared_from_this();
  // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across the awaits.
  const Release& release = pending.release;
  auto program = program_path();

  // The download goes straight to a private new file beside the program,
  // publishing progress from the request's thread.
  auto make_staged = [program]() -> Result<std::shared_ptr<StagedProgram>> {
    auto made = StagedProgram::create(program);
    if (!made) return fail(std::move(made.error()));
    return std::shared_ptr<StagedProgram>(std::move(*made));
  };
  auto staged_or = co_await run_blocking(blocking_, std::move(make_staged));
  if (!staged_or) co_return fail(std::move(staged_or.error()));
  std::shared_ptr<StagedProgram> staged = std::move(*staged_or);

  // Shared because copying a std::function copies its captures, and all copies must count into one
  // gate. It is filled at the first piece, when the total is known.
  auto gate = std::make_shared<std::optional<ProgressGate>>();
  FetchOptions fetch;
  fetch.accept = "application/octet-stream";
  fetch.overall_limit = options_.download_limit;
  fetch.stall_limit = options_.stall_limit;
  fetch.max_bytes = options_.max_download_bytes;
  fetch.allow_plain_http = options_.allow_plain_http;
  fetch.sink = [staged](std::span<const std::uint8_t> piece) { return staged->append(piece); };
  // Weak, so a request still running on the pool does not keep the state alive. Once the state is
  // gone, progress is dropped.
  std::weak_ptr<UpdateState> weak = self;
  fetch.on_chunk = [weak, gate](std::size_t piece, std::optional<std::uint64_t> total) {
    if (!*gate) gate->emplace(total);
    if (!(*gate)->add(piece)) return;
    auto s = weak.lock();
    if (!s) return;
    auto value = progress_value((*gate)->done(), total);
    s->change([&](Json& r) { r["progress"] = value; });
  };
  auto url = release.url;
  // The signature is checked on the bytes as they are on disk, before
  // anything can run them.
  auto download = [url, fetch, staged, key = pending.config.key, signature = release.signature,
                   version = release.version,
                   require = settings_.require_signed_version]() -> Result<void> {
    auto reply = http_get(url, fetch);
    if (!reply) return fail(std::move(reply.error()));
    // Tested before the signature, so a 404 is reported by its status and not as a bad signature.
    if (reply->status < 200 || reply->status >= 300)
      return fail(update_failure(FailureKind::request, "the download answered with status " +
                                                           std::to_string(reply->status)));
    auto bytes = staged->contents();
    if (!bytes) return fail(std::move(bytes.error()));
    return verify_release(key, signature, *bytes, version, require);
  };
  // The blocking calls below hold the staged file too and may let go of it
  // only after their answer is back here: a failure removes it at once.
  if (auto ok = co_await run_blocking(blocking_, std::move(download)); !ok) {
    // Each failure after the file is created discards it explicitly, without waiting for the last
    // holder to let go.
    staged->discard();
    co_return ok;
  }

  change([](Json& r) { r["state"] = "installing"; });

  auto install = [program, staged]() -> Result<void> {
    spdlog::info("update: the installer takes over");
    auto bytes = staged->contents();
    if (!bytes) return fail(std::move(bytes.error()));
    // Comes before install(), so a download of the wrong kind is refused while the old program is
    // still in place.
    if (auto ok = check_program_kind(program, *bytes); !ok) return ok;
    return staged->install();
  };
  if (auto ok = co_await run_blocking(blocking_, std::move(install)); !ok) {
    staged->discard();
    co_return ok;
  }
  staged.reset();

  // Published before the restart, because a successful re-exec does not return here.
  change([](Json& r) { r["state"] = "restarting"; });
  spdlog::info("update: {} is installed, restarting", release.version);
  if (options_.restart) co_return options_.restart(program);
  co_return reexec_program(program);
}

Task<void> update_check_task(std::shared_ptr<UpdateState> state, std::chrono::milliseconds first,
                             std::chrono::milliseconds every) {
  co_await sleep_for(first);
  for (;;) {
    // Asked again in each round, so a change in the reason takes effect without restarting the
    // task.
    if (!state->not_installed_reason()) {
      // With the default hourly wait, a check runs at the first round after the day is over, so up
      // to about an hour late.
      if (automatic_check_due(state->update_status(), state->now_ms()))
        co_await state->run_action("check");
    }
    co_await sleep_for(every);
  }
}

}  // namespace rz::update
