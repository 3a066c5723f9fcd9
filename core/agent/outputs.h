// The files an agent turn wrote for the person into the `outputs` folder
// of its conversation, and the file types by extension that these and
// agent.file report.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rz {

// {type "file", name, path, size, mime}: `path` is relative to the root of
// the walk, with "/" between its parts.
struct OutputFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string mime;
  Json to_json() const;
};

// Appends the files under `folder` changed at or after one second before
// `since`: hidden entries (leading ".") and links are skipped, and folders
// are walked while `depth` is below 2. Unreadable folders and entries
// contribute nothing; the walk neither sorts nor limits.
void list_changed_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                        int depth, std::filesystem::file_time_type since,
                        std::vector<OutputFile>& out);

// What a turn reports of its conversation folder: the changed files of its
// `outputs` subfolder, sorted by path, at most 30.
std::vector<OutputFile> turn_output_files(const std::filesystem::path& conversation_folder,
                                          std::chrono::system_clock::time_point since);

// The MIME type of a file name by its last extension (ASCII case ignored);
// "application/octet-stream" for one not in the table or none.
std::string mime_for_name(std::string_view name);

}  // namespace rz
