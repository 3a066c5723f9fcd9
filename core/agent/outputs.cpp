/*
 * Collects the files a turn left in the conversation's `outputs` folder and describes them for
 * reporting. A recursive walk fills one shared vector with entries whose modification time is
 * recent enough, giving each a path relative to the conversation folder and a MIME type from its
 * extension. Sorting and the cap on the count come after the walk, so the walk itself can append
 * in whatever order the directory yields.
 */
#include "core/agent/outputs.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace rz {

namespace fs = std::filesystem;

Json OutputFile::to_json() const {
  Json j = Json::object();
  j["type"] = "file";
  j["name"] = name;
  j["path"] = path;
  j["size"] = size;
  j["mime"] = mime;
  return j;
}

void list_changed_files(const fs::path& root, const fs::path& folder, int depth,
                        fs::file_time_type since, std::vector<OutputFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::string name = utf8_lossy(p.filename().string());
    if (name.starts_with('.')) continue;
    std::error_code e2;
    // The status of the entry itself is read, not that of a link's target, so a link to a folder
    // cannot lead the walk outside `folder` or into a loop.
    fs::file_status st = fs::symlink_status(p, e2);
    if (e2 || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      // Starting from 0, `outputs/a/b/x.csv` is still found (`b` is walked at depth 2), while a
      // folder inside `b` is not opened.
      if (depth < 2) list_changed_files(root, p, depth + 1, since, out);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    auto mtime = fs::last_write_time(p, e2);
    if (e2) continue;
    // The second of slack covers file systems that store coarse times: with `since` at 5.4 s, a
    // file stamped 5.0 s is kept and one stamped 4.3 s is dropped.
    if (mtime + std::chrono::seconds(1) < since) continue;
    auto size = fs::file_size(p, e2);
    if (e2) continue;
    OutputFile f;
    fs::path rel = p.lexically_relative(root);
    // A path that does not lie under `root` falls back to the bare file name.
    std::string rel_text =
        rel.empty() || rel.native().starts_with("..") ? name : utf8_lossy(rel.generic_string());
    std::replace(rel_text.begin(), rel_text.end(), '\\', '/');
    f.name = name;
    f.path = rel_text;
    f.size = size;
    f.mime = mime_for_name(name);
    out.push_back(std::move(f));
  }
}

std::vector<OutputFile> turn_output_files(const fs::path& conversation_folder,
                                          std::chrono::system_clock::time_point since) {
  std::vector<OutputFile> files;
  auto file_since = std::chrono::file_clock::from_sys(since);
  list_changed_files(conversation_folder, conversation_folder / "outputs", 0,
                     std::chrono::time_point_cast<fs::file_time_type::duration>(file_since), files);
  std::stable_sort(files.begin(), files.end(),
                   [](const OutputFile& a, const OutputFile& b) { return a.path < b.path; });
  // Cut after sorting, so the first 30 by path remain, not the 30 newest.
  if (files.size() > 30) files.resize(30);
  return files;
}

std::string mime_for_name(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"sql", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"jsonl", "application/json"},
      {"ndjson", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the part after the last dot counts: "a.tar.gz" is looked up as "gz", and a name ending in
  // a dot gives an empty extension that matches no entry.
  std::string ext = to_ascii_lower(name.substr(dot + 1));
  for (auto [e, m] : kTypes)
    if (ext == e) return std::string(m);
  return "application/octet-stream";
}

}  // namespace rz
