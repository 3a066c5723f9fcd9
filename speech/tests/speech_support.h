// What the speech tests share: the sherpa-onnx run time and the Silero
// model that scripts/setup installs under tests/clients/speech, spoken test
// audio made with espeak-ng and sox, and stand-in recognisers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "speech/engine.h"
#include "speech/sherpa.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace rz::speech::testing {

// RZ_SPEECH_CLIENT moves the folder at run time (a second work tree points
// at the one that holds the install).
inline std::filesystem::path speech_client() {
  if (const char* d = std::getenv("RZ_SPEECH_CLIENT"); d && *d) return d;
  return rz::testing::source_dir() / "tests" / "clients" / "speech";
}
inline std::filesystem::path runtime_folder() {
  return speech_client() / "node_modules" / "sherpa-onnx-linux-x64";
}
inline std::filesystem::path vad_model() { return speech_client() / "models" / "silero_vad.onnx"; }

// Points the engine at the installed run time; ends the test when the run
// time or the model is missing (a failure under CI).
inline void need_runtime() {
  static std::once_flag once;
  std::call_once(once, [] { sherpa::set_library_folder(runtime_folder()); });
  if (!std::filesystem::exists(runtime_folder() / sherpa::kLibraryName) ||
      !std::filesystem::exists(vad_model()))
    RZ_MISSING_PEER("sherpa-onnx or the Silero model is not installed (scripts/setup)");
  auto api = sherpa::api();
  if (!api) FAIL() << api.error();
}

// 16 kHz mono samples of espeak-ng saying each text, with the silences (in
// seconds) around them: silences[0], text 0, silences[1], text 1, ...
struct Speech {
  std::vector<std::int16_t> samples;
  std::vector<std::pair<double, double>> spoken;  // [start, end) in seconds
};
inline Speech spoken(const std::vector<std::string>& texts, const std::vector<double>& silences) {
  Speech out;
  rz::testing::TempDir dir("rz-speech-audio");
  for (std::size_t i = 0; i <= texts.size(); ++i) {
    double pause = i < silences.size() ? silences[i] : 0;
    out.samples.insert(out.samples.end(), static_cast<std::size_t>(pause * 16000), 0);
    if (i == texts.size()) break;
    auto wav = dir.path() / "s.wav", raw = dir.path() / "s.raw";
    std::string cmd = "espeak-ng -s 150 -w '" + wav.string() + "' '" + texts[i] + "' && sox '" +
                      wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                      raw.string() + "' silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse";
    if (std::system(cmd.c_str()) != 0)
      RZ_MISSING_PEER("espeak-ng and sox make the test speech (scripts/setup)");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    double start = static_cast<double>(out.samples.size()) / 16000;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
      out.samples.push_back(static_cast<std::int16_t>(
          static_cast<unsigned char>(bytes[k]) | (static_cast<unsigned char>(bytes[k + 1]) << 8)));
    out.spoken.emplace_back(start, static_cast<double>(out.samples.size()) / 16000);
  }
  return out;
}

// An offline recogniser that names each stretch it is given by the order
// of its arrival ("one", "two", ...), or answers a fixed text.
class CountingModel : public OfflineModel {
 public:
  explicit CountingModel(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string recognise(std::span<const float> samples, const std::string& hotwords) override {
    std::lock_guard lock(mutex);
    calls.push_back({samples.size(), hotwords});
    auto i = calls.size() - 1;
    return i < answers_.size() ? answers_[i] : "";
  }
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::string>> calls;

 private:
  std::vector<std::string> answers_;
};

}  // namespace rz::speech::testing
