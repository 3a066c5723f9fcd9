// Build-time generator of the embedded front-end table.
//
//   embed_gen OUT.cpp UI_DIR FILE...
//
// Reads each FILE (a path inside UI_DIR), serves it under "/" + its path
// relative to UI_DIR, stores it Brotli-compressed (every file, even where
// that makes it larger), and writes OUT.cpp: the constant arrays, the
// perfect-hash maps of files and HTML pages, and the script digests for
// the content-security policy (one per script file, sorted; and per HTML
// page, one per inline script element). The output is deterministic, and
// OUT.cpp is only rewritten when its text changes.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "desktop/config/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string path;  // served path
  std::string content;
  std::vector<std::uint8_t> stored;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "embed_gen: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::string& content) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             out.data())) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'": a content-security-policy hash source.
std::string csp_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + rz::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

// The bodies of the inline script elements of a page (those without a src
// attribute), in document order. A plain scan: the pages are our own.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = rz::to_ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const bool has_src = tag.find(" src=") != std::string::npos ||
                         tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

struct Phf {
  std::uint64_t hash_key = 0;
  std::vector<rz::Displacement> displacements;
  std::vector<std::size_t> slot_to_key;
};

// Hash-and-displace search: about five keys per bucket, the largest buckets
// placed first, each given the first pair (d1, d2) that puts all its keys in
// free slots; on a dead end, the next hash key.
Phf build_phf(const std::vector<std::string>& keys) {
  Phf phf;
  const std::size_t n = keys.size();
  if (n == 0) return phf;
  const std::size_t bucket_count = (n + 4) / 5;
  for (std::uint64_t hash_key = 1;; ++hash_key) {
    std::vector<rz::PhfHashes> hashes;
    for (const auto& k : keys) hashes.push_back(rz::phf_hashes(k, hash_key));
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return buckets[a].size() > buckets[b].size();
    });

    std::vector<std::optional<std::size_t>> slots(n);
    std::vector<rz::Displacement> disp(bucket_count, {0, 0});
    bool ok = true;
    for (std::size_t b : order) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::uint32_t> taken;
          bool fits = true;
          for (std::size_t i : buckets[b]) {
            const std::uint32_t s = rz::phf_slot(hashes[i], d1, d2, static_cast<std::uint32_t>(n));
            if (slots[s] || std::find(taken.begin(), taken.end(), s) != taken.end()) {
              fits = false;
              break;
            }
            taken.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t j = 0; j < taken.size(); ++j) slots[taken[j]] = buckets[b][j];
          disp[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    phf.hash_key = hash_key;
    phf.displacements = std::move(disp);
    for (const auto& s : slots) phf.slot_to_key.push_back(*s);
    return phf;
  }
}

std::string c_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x\"\"", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_displacements(std::ostringstream& o, const std::string& name, const Phf& phf) {
  if (phf.displacements.empty()) return;
  o << "constexpr Displacement " << name << "[] = {";
  for (const auto& [d1, d2] : phf.displacements) o << "{" << d1 << "u, " << d2 << "u}, ";
  o << "};\n";
}

std::string span_of(const std::string& name, bool empty, const std::string& type) {
  return empty ? "std::span<const " + type + ">{}" : "std::span<const " + type + ">(" + name + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: embed_gen OUT.cpp UI_DIR FILE...");
  const fs::path out_path = argv[1];
  const fs::path ui_dir = fs::weakly_canonical(argv[2]);

  std::vector<Input> inputs;
  for (int i = 3; i < argc; ++i) {
    const fs::path file = fs::weakly_canonical(argv[i]);
    const fs::path rel = file.lexically_relative(ui_dir);
    if (rel.empty() || *rel.begin() == "..")
      die(file.string() + " is not inside " + ui_dir.string());
    Input in;
    in.path = "/" + rel.generic_string();
    in.content = read_file(file);
    in.stored = compress(in.content);
    inputs.push_back(std::move(in));
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].path == inputs[i - 1].path) die("duplicate path " + inputs[i].path);
  }

  std::vector<std::string> global_hashes;
  struct Page {
    std::string path;
    std::vector<std::string> hashes;
  };
  std::vector<Page> pages;
  for (const Input& in : inputs) {
    if (in.path.ends_with(".js") || in.path.ends_with(".mjs")) {
      global_hashes.push_back(csp_hash(in.content));
    }
    if (in.path.ends_with(".html")) {
      Page page{in.path, {}};
      for (const std::string& body : inline_scripts(in.content))
        page.hashes.push_back(csp_hash(body));
      pages.push_back(std::move(page));
    }
  }
  std::sort(global_hashes.begin(), global_hashes.end());

  std::vector<std::string> file_keys, page_keys;
  for (const Input& in : inputs) file_keys.push_back(in.path);
  for (const Page& p : pages) page_keys.push_back(p.path);
  const Phf file_phf = build_phf(file_keys);
  const Phf page_phf = build_phf(page_keys);

  std::ostringstream o;
  o << "// Generated at build time by embed_gen from the files of ui/. Do not edit.\n"
       "#include \"desktop/config/embedded_files.h\"\n\n"
       "namespace rz {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    o << "// " << inputs[i].path << ": " << inputs[i].content.size() << " bytes, stored "
      << inputs[i].stored.size() << "\n";
    o << "alignas(8) constexpr std::uint8_t kData" << i << "[] = {";
    for (std::size_t j = 0; j < inputs[i].stored.size(); ++j) {
      if (j % 20 == 0) o << "\n   ";
      o << " " << static_cast<unsigned>(inputs[i].stored[j]) << ",";
    }
    o << "\n};\n";
  }
  if (!inputs.empty()) {
    o << "\n// In slot order.\nconstexpr EmbeddedFile kFiles[] = {\n";
    for (std::size_t s : file_phf.slot_to_key) {
      o << "    {" << c_literal(inputs[s].path) << ", kData" << s << "},\n";
    }
    o << "};\n";
  }
  write_displacements(o, "kFileDisplacements", file_phf);
  if (!global_hashes.empty()) {
    o << "\nconstexpr ScriptHash kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) o << "    {HashKind::script, " << c_literal(h) << "},\n";
    o << "};\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    o << "constexpr ScriptHash kPageHashes" << i << "[] = {\n";
    for (const auto& h : pages[i].hashes) o << "    {HashKind::script, " << c_literal(h) << "},\n";
    o << "};\n";
  }
  if (!pages.empty()) {
    o << "\n// In slot order.\nconstexpr PageScriptHashes kPages[] = {\n";
    for (std::size_t s : page_phf.slot_to_key) {
      o << "    {" << c_literal(pages[s].path) << ", "
        << span_of("kPageHashes" + std::to_string(s), pages[s].hashes.empty(), "ScriptHash")
        << "},\n";
    }
    o << "};\n";
  }
  write_displacements(o, "kPageDisplacements", page_phf);
  o << "\n}  // namespace\n\nEmbeddedFiles builtin_embedded_files() {\n  return EmbeddedFiles{\n"
    << "      {" << span_of("kFileDisplacements", file_phf.displacements.empty(), "Displacement")
    << ", " << span_of("kFiles", inputs.empty(), "EmbeddedFile") << ", 0x" << std::hex
    << file_phf.hash_key << "ULL},\n"
    << "      " << span_of("kGlobalHashes", global_hashes.empty(), "ScriptHash") << ",\n"
    << "      {" << span_of("kPageDisplacements", page_phf.displacements.empty(), "Displacement")
    << ", " << span_of("kPages", pages.empty(), "PageScriptHashes") << ", 0x" << page_phf.hash_key
    << "ULL},\n  };\n}\n\n}  // namespace rz\n";

  const std::string text = o.str();
  std::error_code ec;
  if (fs::exists(out_path, ec) && read_file(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path(), ec);
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}
