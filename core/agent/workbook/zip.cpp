/*
 * Opens a ZIP archive held in memory through libzip and unpacks its parts in 64 KB pieces under
 * one budget for the whole archive. stream does the unpacking, and read collects its pieces into a
 * string with a cap of its own. Each stream adds to inflated_, so reading a part twice is charged
 * twice. When the budget runs out, over_budget_ is set, which lets callers tell that case from a
 * damaged part.
 */
#include "core/agent/workbook/zip.h"

#include <zip.h>

#include <vector>

namespace rz::workbook {

// Owns the libzip archive. zip_discard closes it without writing anything back.
struct ZipArchive::Handle {
  zip_t* za = nullptr;
  ~Handle() {
    if (za) zip_discard(za);
  }
};

namespace {

// Part names may come as "/xl/workbook.xml", while ZIP entries are stored without the leading
// slash.
std::string_view part_name(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

}  // namespace

std::string over_budget_text(std::uint64_t budget) {
  return "it unpacks to more than " + mib(budget);
}

ZipArchive::ZipArchive(std::unique_ptr<Handle> h, std::uint64_t budget)
    : h_(std::move(h)), budget_(budget) {}
// The moves and the destructor are defaulted here, where Handle is a complete type, as unique_ptr
// needs to delete it.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes,
                                                        std::uint64_t budget) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It isn't copied either, so `bytes` must outlive the
  // archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // libzip takes over the source only when the open succeeds, so a failed open has to free it
    // here.
    zip_source_free(src);
    std::string text = "not a readable ZIP archive (" + std::string(zip_error_strerror(&err)) + ")";
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_error_fini(&err);
  auto h = std::make_unique<Handle>();
  h->za = za;
  return ZipArchive(std::move(h), budget);
}

std::optional<std::uint64_t> ZipArchive::index_of(std::string_view name) const {
  std::string n(part_name(name));
  zip_int64_t i = zip_name_locate(h_->za, n.c_str(), ZIP_FL_NOCASE);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

bool ZipArchive::has(std::string_view name) const { return index_of(name).has_value(); }

std::expected<void, std::string> ZipArchive::stream(
    std::string_view name, const std::function<bool(std::string_view)>& chunk) {
  auto index = index_of(name);
  if (!index) return std::unexpected("the part " + std::string(part_name(name)) + " is missing");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(h_->za, *index, 0, &st) != 0)
    return std::unexpected(std::string(zip_strerror(h_->za)));
  // The first test keeps the subtraction from wrapping. With a budget of 100 and 70 used, a part
  // declaring 40 is refused before any of it is unpacked.
  if (inflated_ >= budget_ || ((st.valid & ZIP_STAT_SIZE) && st.size > budget_ - inflated_)) {
    over_budget_ = true;
    return std::unexpected(over_budget_text(budget_));
  }
  zip_file_t* zf = zip_fopen_index(h_->za, *index, 0);
  if (!zf) return std::unexpected(std::string(zip_strerror(h_->za)));
  std::vector<char> buf(64 * 1024);
  std::expected<void, std::string> out;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      out = std::unexpected(std::string(zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    inflated_ += static_cast<std::uint64_t>(n);
    // The declared size may be absent or wrong, so the bytes actually unpacked are counted as
    // well.
    if (inflated_ > budget_) {
      over_budget_ = true;
      out = std::unexpected(over_budget_text(budget_));
      break;
    }
    // A false return stops the read but leaves `out` a success. The view is valid only during the
    // call, since the next read overwrites buf.
    if (!chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  zip_fclose(zf);
  return out;
}

std::expected<std::string, std::string> ZipArchive::read(std::string_view name, std::uint64_t cap) {
  std::string out;
  bool too_big = false;
  auto r = stream(name, [&](std::string_view piece) {
    // Tested before appending, so `out` never exceeds the cap, and a part of exactly that size is
    // accepted.
    if (out.size() + piece.size() > cap) {
      too_big = true;
      return false;
    }
    out += piece;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  if (too_big)
    return std::unexpected("the part " + std::string(part_name(name)) + " is larger than " +
                           mib(cap));
  return out;
}

}  // namespace rz::workbook
