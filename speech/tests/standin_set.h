// The file of the stand-in recogniser seam (speech/standin.h) for
// whole-program tests and benchmarks: a one-file set holding the Silero
// model, copied into the models folder, and the texts the stand-in answers.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "speech/download.h"

namespace rz::speech::testing {

// Writes `file` and the set under `models`; none when the model does not
// hash. An empty `runtime` leaves the run time's folder to the program. The program then wants
// ROZUZOVER_ALLOW_ENV, ROZUZOVER_SPEECH_STANDIN = file and RIVAZERU_SPEECH_DIR = models.
inline std::optional<std::string> write_standin_set(const std::filesystem::path& file,
                                                    const std::filesystem::path& models,
                                                    const std::filesystem::path& vad,
                                                    const std::filesystem::path& runtime,
                                                    const std::vector<std::string>& answers) {
  const std::string set = "standin-set";
  std::filesystem::create_directories(models / set);
  std::filesystem::copy_file(vad, models / set / "silero_vad.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  auto digest = file_sha256(vad);
  if (!digest) return digest.error();
  const auto size = std::filesystem::file_size(vad);
  Json part{{"name", "vad.gz"},  {"offset", 0},    {"size", size},
            {"sha256", *digest}, {"packed", size}, {"packed_sha256", *digest}};
  Json manifest{{"set", set},
                {"created", "2026-12-01T00:00:00Z"},
                {"size", size},
                {"packed", size},
                {"files", Json::array({Json{{"path", "silero_vad.onnx"},
                                            {"size", size},
                                            {"sha256", *digest},
                                            {"parts", Json::array({part})}}})},
                {"licenses", Json::array()}};
  Json seam{{"manifest", manifest}, {"answers", answers}};
  // Without a folder the program opens the run time where it always does.
  if (!runtime.empty()) seam["runtime"] = runtime.string();
  std::ofstream(file) << seam.dump();
  return std::nullopt;
}

}  // namespace rz::speech::testing
