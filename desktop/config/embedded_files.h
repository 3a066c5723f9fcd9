// The embedded front end: every page, script, style sheet and image the
// main window shows, stored Brotli-compressed inside the program, with the
// script digests the content-security policy needs.
//
// The table is generated at build time from the files of ui/ (see
// desktop/config/gen/). Nothing is read from disk at run time: the page
// server asks `load_file` for a path and gets the decoded bytes, decoded
// anew on every call. Keys are served paths ("/index.html"), compared byte
// for byte; the table adds no "/", folds no case and knows no default page
// (the page server's fallbacks are `resolve_page`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/config/perfect_hash.h"

namespace rz {

struct EmbeddedFile {
  std::string_view path;               // served path, e.g. "/assets/core-BUhCcD2K.js"
  std::span<const std::uint8_t> data;  // one complete Brotli stream
};

enum class HashKind { script, style };

// One digest as a content-security-policy hash source: "'sha256-<44 base64>'",
// 53 characters.
struct ScriptHash {
  HashKind kind = HashKind::script;
  std::string_view source;
};

// The digests that hold on one HTML page only (its inline scripts).
struct PageScriptHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;
};

struct EmbeddedFiles {
  PerfectHashMap<EmbeddedFile> files;
  std::span<const ScriptHash> global_script_hashes;  // one per script file, sorted by source
  PerfectHashMap<PageScriptHashes> page_script_hashes;
};

// The table generated from ui/ for this build.
EmbeddedFiles builtin_embedded_files();

// Decodes one complete Brotli stream through 4 KiB buffers. Nothing on a
// damaged stream, one cut short, or bytes after the stream's end: never
// part of a file.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

// The files source the page server uses. It only reads constant data, so
// any number of threads may call it at once.
class EmbeddedFilesSource {
 public:
  explicit EmbeddedFilesSource(EmbeddedFiles files) : files_(files) {}

  // Nothing to prepare for a table built into the program.
  void prepare_files() const {}
  // The decoded contents under exactly `key`; nothing when the key is not in
  // the table or its stream does not decode (the two look the same).
  std::optional<std::vector<std::uint8_t>> load_file(std::string_view key) const;
  // Every file in slot order with its stored (compressed) bytes.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_files() const;
  // The global digests, then the page's own (if the page has an entry).
  std::vector<ScriptHash> script_hashes_for_page(std::string_view key) const;

  const EmbeddedFiles& table() const { return files_; }

 private:
  EmbeddedFiles files_;
};

// A page the server delivers: the key it was found under and its bytes.
struct ResolvedPage {
  std::string key;
  std::vector<std::uint8_t> body;
};

// The page server's lookup for a request path: the path itself (the empty
// path as "/index.html"), then with ".html" appended, then followed by
// "/index.html", and last "/index.html", so a route of the single-page
// application is answered with the entry page. Nothing only when even the
// entry page cannot be loaded.
std::optional<ResolvedPage> resolve_page(const EmbeddedFilesSource& source, std::string_view path);

// The MIME type the page server sends for a served path, by its extension.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace rz
