/*
 * Opens the sherpa-onnx library at run time and fills one table with its function pointers. The
 * first call of `api` does the opening, and later calls get that same outcome, so the folder has
 * to be set before it. Recognition results come back from the library as JSON, from which the text
 * is read here.
 */
#include "speech/sherpa.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "base/json.h"

namespace rz::speech::sherpa {
namespace {

std::mutex g_mutex;
std::filesystem::path g_folder;

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

std::expected<const Api*, std::string> open_api() {
  std::filesystem::path folder;
  {
    // The lock covers only the copy of the folder; opening the library happens outside it.
    std::lock_guard lock(g_mutex);
    folder = g_folder.empty() ? program_folder() : g_folder;
  }
  auto path = folder / kLibraryName;
  // RTLD_NOW resolves the library's symbols here, so an unresolved one shows as a failed open and
  // not at a later call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::unexpected("the speech runtime could not be opened: " +
                           std::string(why ? why : path.string()));
  }
  static Api a{};
  std::string missing;
  // Only the first name not found is kept for the fault text; the lookups after it still run.
  auto take = [&](auto& slot, const char* name) {
    void* s = ::dlsym(lib, name);
    if (!s && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(s);
  };
// RZ_TAKE(CreateOnlineStream) looks up "SherpaOnnxCreateOnlineStream" and stores it in
// `a.CreateOnlineStream`, so the members of Api must bear the library's names without that prefix.
#define RZ_TAKE(f) take(a.f, "SherpaOnnx" #f)
  RZ_TAKE(CreateOfflineRecognizer);
  RZ_TAKE(DestroyOfflineRecognizer);
  RZ_TAKE(CreateOfflineStream);
  RZ_TAKE(CreateOfflineStreamWithHotwords);
  RZ_TAKE(AcceptWaveformOffline);
  RZ_TAKE(DecodeOfflineStream);
  RZ_TAKE(GetOfflineStreamResultAsJson);
  RZ_TAKE(DestroyOfflineStreamResultJson);
  RZ_TAKE(DestroyOfflineStream);
  RZ_TAKE(CreateOnlineRecognizer);
  RZ_TAKE(DestroyOnlineRecognizer);
  RZ_TAKE(CreateOnlineStream);
  RZ_TAKE(OnlineStreamAcceptWaveform);
  RZ_TAKE(IsOnlineStreamReady);
  RZ_TAKE(DecodeOnlineStream);
  RZ_TAKE(GetOnlineStreamResultAsJson);
  RZ_TAKE(DestroyOnlineStreamResultJson);
  RZ_TAKE(OnlineStreamInputFinished);
  RZ_TAKE(DestroyOnlineStream);
  RZ_TAKE(CreateVoiceActivityDetector);
  RZ_TAKE(DestroyVoiceActivityDetector);
  RZ_TAKE(VoiceActivityDetectorAcceptWaveform);
  RZ_TAKE(VoiceActivityDetectorEmpty);
  RZ_TAKE(VoiceActivityDetectorDetected);
  RZ_TAKE(VoiceActivityDetectorPop);
  RZ_TAKE(VoiceActivityDetectorFront);
  RZ_TAKE(DestroySpeechSegment);
  RZ_TAKE(VoiceActivityDetectorFlush);
  RZ_TAKE(GetVersionStr);
#undef RZ_TAKE
  if (!missing.empty()) {
    ::dlclose(lib);
    return std::unexpected("the speech runtime lacks " + missing);
  }
  return &a;  // the library stays open for the life of the process
}

}  // namespace

void set_library_folder(std::filesystem::path folder) {
  std::lock_guard lock(g_mutex);
  g_folder = std::move(folder);
}

std::expected<const Api*, std::string> api() {
  // Initialising a local static is thread-safe, so concurrent first callers wait for one opening.
  // A failure is kept too: a library put in place later is found only after a restart.
  static const std::expected<const Api*, std::string> opened = open_api();
  return opened;
}

std::string result_text(const char* json) {
  if (!json) return {};
  auto j = parse_json(json);
  if (!j || !j->is_object()) return {};
  auto it = j->find("text");
  // A "text" that is not a string counts as none.
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace rz::speech::sherpa
