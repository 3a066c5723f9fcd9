// The self-updater: the update status record, the check, the install and
// the periodic check, as the desktop shell uses them.
//
// `UpdateState` lives as long as the application. It holds the status
// record the front end sees (published as the event "app.update" through the
// publisher it was given, and answered by the method app.update), the
// pending release found by the last check that found one, and `busy`, which
// makes installs exclusive. Each change of the record is made under its
// lock, copied, and published after the lock is released; no lock is held
// while a request runs. Requests run on the blocking pool.
//
// On Linux the "installer" is the program file itself: the download is
// written as it arrives to a private, non-executable file beside the
// program, its signature is checked on the bytes as they are on disk, and
// only then does it replace the program atomically (program_file.h), which
// starts again in its place. The download never sits whole in memory and
// has an overall time limit besides the stall limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "desktop/update/manifest.h"
#include "desktop/update/minisign.h"

namespace rz::update {

// The updater section of the application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one manifest address (HTTPS)
  std::string pubkey;                  // base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string version;      // the running program's version
  std::string site_domain;  // the site named in texts; empty: the endpoint's host
};

// What the platform provides; the defaults are the real program's, tests
// replace them.
struct UpdaterOptions {
  std::optional<std::filesystem::path> program_path;  // none: the target of /proc/self/exe
  std::string platform;                               // empty: this_platform()
  std::string installer_kind = "bin";                 // the download is the program file itself
  std::chrono::seconds manifest_limit{120};
  std::chrono::seconds stall_limit{120};
  std::chrono::seconds download_limit{3600};  // the whole download
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_download_bytes = std::size_t{1} << 30;
  bool allow_plain_http = false;  // only for a test server on loopback
  // Starts the replaced program; returns only on failure. None: re-exec.
  std::function<Result<void>(const std::filesystem::path&)> restart;
  // Milliseconds since the Unix epoch. None: the system clock.
  std::function<std::int64_t()> now_ms;
};

// Receives each "app.update" event, {"name": "app.update", "payload": record},
// for the front end of this computer only.
using UpdatePublisher = std::function<void(const Json& event)>;

// Decides the download's progress events: after each piece, publish when the
// whole given total has arrived or at least `step` bytes came since the last
// published value (step = max(1, total / 50), or 1 MiB without a total).
class ProgressGate {
 public:
  explicit ProgressGate(std::optional<std::uint64_t> total);
  bool add(std::uint64_t piece);  // true: publish `done()` now
  std::uint64_t done() const { return done_; }

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t step_;
  std::uint64_t done_ = 0;
  std::uint64_t last_ = 0;
};

// True when the periodic task should check now: `checkedAt` absent, not a
// non-negative integer, 0, or at least 24 hours old (a clock that went back
// counts as no time passed).
bool automatic_check_due(const Json& record, std::int64_t now_ms);

class UpdateState : public std::enable_shared_from_this<UpdateState> {
 public:
  static std::shared_ptr<UpdateState> create(UpdaterSettings settings, Executor blocking,
                                             UpdatePublisher publish, UpdaterOptions options = {});

  // "check", "install" or anything else for the status, as the host's
  // update operation runs them.
  Task<Json> run_action(std::string action);
  // A copy of the record with `why` recomputed; publishes nothing.
  Json update_status() const;
  Task<Json> check_for_update();
  // {"error": text} when refused or failed; otherwise the program restarts.
  Task<Json> install_update();

  std::optional<std::string> not_installed_reason() const;
  std::string site_domain() const;
  bool busy() const { return busy_.load(); }
  // Milliseconds since the Unix epoch, 0 for a clock before 1970.
  std::int64_t now_ms() const;

  // Private to create(); public for make_shared.
  UpdateState(UpdaterSettings settings, Executor blocking, UpdatePublisher publish,
              UpdaterOptions options);

 private:
  struct Configured {
    MinisignPublicKey key;
    std::string endpoint;
  };
  struct Pending {
    Release release;
    Configured config;
  };

  Result<Configured> build_updater() const;
  std::filesystem::path program_path() const;
  // Applies `change` to the record under its lock, then publishes the copy.
  void change(const std::function<void(Json&)>& change);
  Task<Result<void>> download_and_install(Pending pending);

  const UpdaterSettings settings_;
  const UpdaterOptions options_;
  Executor blocking_;
  UpdatePublisher publish_;

  mutable std::mutex record_mutex_;
  Json record_;
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  std::atomic<bool> busy_{false};
};

// The periodic check: waits `first`, then every `every` checks when this
// copy updates itself and automatic_check_due says so. Runs until cancelled.
Task<void> update_check_task(std::shared_ptr<UpdateState> state,
                             std::chrono::milliseconds first = std::chrono::seconds(5),
                             std::chrono::milliseconds every = std::chrono::seconds(3600));

}  // namespace rz::update
