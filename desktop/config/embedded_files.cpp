// Lookup and decoding of the embedded front-end files.
#include "desktop/config/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace rz {

namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) std::abort();  // out of memory: the process ends, as for any allocation

  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kChunk> in_buf;
  std::array<std::uint8_t, kChunk> out_buf;
  std::size_t consumed = 0;

  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  for (;;) {
    if (avail_in == 0 && consumed < stored.size()) {
      const std::size_t n = std::min(kChunk, stored.size() - consumed);
      std::copy_n(stored.data() + consumed, n, in_buf.data());
      consumed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    out.insert(out.end(), out_buf.data(), next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One stream, nothing after it.
        if (avail_in != 0 || consumed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stored.size()) return std::nullopt;  // cut short
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedFilesSource::load_file(
    std::string_view key) const {
  const EmbeddedFile* file = files_.files.find(key);
  if (file == nullptr) return std::nullopt;
  return brotli_decode(file->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
EmbeddedFilesSource::list_files() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(files_.files.slots.size());
  for (const EmbeddedFile& f : files_.files.slots) out.emplace_back(f.path, f.data);
  return out;
}

std::vector<ScriptHash> EmbeddedFilesSource::script_hashes_for_page(std::string_view key) const {
  std::vector<ScriptHash> out(files_.global_script_hashes.begin(),
                              files_.global_script_hashes.end());
  if (const PageScriptHashes* page = files_.page_script_hashes.find(key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::optional<ResolvedPage> resolve_page(const EmbeddedFilesSource& source, std::string_view path) {
  const std::string base = path.empty() ? std::string("/index.html") : std::string(path);
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    if (auto body = source.load_file(key)) return ResolvedPage{key, std::move(*body)};
  }
  return std::nullopt;
}

std::string_view mime_type_for_path(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
      {".ico", "image/x-icon"},  {".woff2", "font/woff2"},   {".wasm", "application/wasm"},
  };
  for (const Type& t : kTypes) {
    if (path.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace rz
