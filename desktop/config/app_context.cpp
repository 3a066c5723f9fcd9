// Assembly of the application context and the context thread.
#include "desktop/config/app_context.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace rz {

namespace {

// The two "8MiB" error texts below spell this size out by hand, so they have to change with it.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Shared between the starter and the context thread without a lock: the starter touches it only
// before the thread is created and after it is joined.
struct ThreadJob {
  EmbeddedFiles files;
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  job->result.emplace(build_app_context(job->files));
  return nullptr;
}

}  // namespace

// Each failure is logged and turned into an absent icon, so a caller cannot tell a missing file
// from one that does not decode, except in the log.
std::optional<IconImage> load_default_window_icon(const EmbeddedFilesSource& files) {
  auto warn = [](std::string_view cause) {
    spdlog::warn("failed to load the default window icon from the application icon resource: {}",
                 cause);
  };
  const auto png = files.load_file(kDefaultIconPath);
  if (!png) {
    warn(std::string("no embedded file ") + std::string(kDefaultIconPath));
    return std::nullopt;
  }
  auto image = decode_png(*png);
  if (!image) {
    warn(image.error());
    return std::nullopt;
  }
  return std::move(*image);
}

std::expected<AppContext, std::string> build_app_context(EmbeddedFiles files) {
  auto config = app_config();
  if (!config) return std::unexpected("the development address does not parse");
  auto source = std::make_unique<const EmbeddedFilesSource>(files);
  // Has to run while `source` still owns the provider; the return below moves it into the context
  // and leaves `source` null.
  auto icon = load_default_window_icon(*source);
  auto package = package_info();
  if (!package) return std::unexpected("the package version does not parse");
  auto access = build_command_access();
  if (!access) return std::unexpected("the window pattern does not parse");
  return AppContext{std::move(*config), std::move(source), std::move(*package), std::move(icon),
                    std::move(*access)};
}

std::expected<AppContext, std::string> build_app_context_on_thread(EmbeddedFiles files) {
  ThreadJob job{files, std::nullopt};
  pthread_attr_t attr;
  // Returns directly because a failed init leaves no attribute object to destroy.
  if (pthread_attr_init(&attr) != 0)
    return std::unexpected("unable to create thread with 8MiB stack");
  pthread_t thread;
  // The `&&` keeps a thread from being started with the default stack size when the requested size
  // is refused.
  const bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                       pthread_create(&thread, &attr, context_thread_main, &job) == 0;
  // Done before `started` is tested so that both outcomes release the attributes; a running thread
  // no longer needs them.
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected("unable to create thread with 8MiB stack");
  // `job` lives in this stack frame and the thread writes into it, so the function must not return
  // before the join. The join also makes the result visible here.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected("the context thread ended without a result");
  return std::move(*job.result);
}

AppContext create_app_context(EmbeddedFiles files) {
  auto context = build_app_context_on_thread(files);
  if (!context) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n",
                 context.error().c_str());
    // `std::exit` runs the exit handlers and static destructors, but not the destructors of local
    // objects in the calling frames.
    std::exit(101);
  }
  return std::move(*context);
}

}  // namespace rz
