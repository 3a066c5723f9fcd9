// Model sets and their manifests, the models folder, the download base
// address and the environment overrides of the speech module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::speech {

struct Part {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t packed = 0;
  std::string packed_sha256;
  // The set folder on the download service that serves the part; none:
  // the manifest's own set.
  std::optional<std::string> set;
};

struct SetFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Part> parts;
};

struct ModelLicense {
  std::string covers;
  std::string model;
  std::string license;
  std::string source;
};

struct Manifest {
  std::string set;
  std::string created;
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::vector<SetFile> files;
  std::vector<ModelLicense> licenses;
};

// Reads a manifest; the fault text names the problem.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

inline constexpr std::string_view kCurrentSet = "zh-en-2026-12";
inline constexpr std::string_view kPreviousSet = "zh-en-2026-11";
// The built-in manifest texts of the current and the previous set.
std::string_view builtin_manifest_text();
std::string_view builtin_previous_manifest_text();

// Where a file of the set lies below the models folder.
std::filesystem::path set_file_path(const std::filesystem::path& models_folder,
                                    const std::string& set, const std::string& file_path);
// A relative manifest path with the platform's separators.
std::filesystem::path manifest_relative(const std::string& file_path);
// The address of a part: base URL (ending with "/"), its set, "/", name.
std::string part_url(const std::string& base_url, const Manifest& manifest, const Part& part);

// The value of an environment override when it is set, valid UTF-8 and not
// empty, and ROZUZOVER_ALLOW_ENV is set to any valid UTF-8 value.
std::optional<std::string> allowed_env(const char* name);

// The ASCII letters, digits, "-", ":" and "_" of the text, at most n.
std::string clean_speech_key(std::string_view text, std::size_t n);

// The models folder: RIVAZERU_SPEECH_DIR when not empty, else the home
// folder (HOME, else USERPROFILE, else ".") joined with .rivazeru/speech.
std::filesystem::path models_folder_from_env();

// The download base URL: ROZUZOVER_SPEECH_BASE_URL through allowed_env, else
// the default; always ending with "/".
std::string download_base_url();
inline constexpr std::string_view kDefaultDownloadBase =
    "https://downloads.rozuzover.app/downloads/speech/";

}  // namespace rz::speech
