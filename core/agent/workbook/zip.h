// A ZIP archive held in memory, read one entry at a time in bounded
// chunks. Every byte inflated is charged to one budget shared by all the
// entries of the archive, so that an entry of a few kilobytes that
// inflates to gigabytes stops at the budget instead of filling memory: an
// entry whose declared size is over the budget is refused before it is
// opened, and one that lies about its size is stopped as it streams.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rz::workbook {

class ZipArchive {
 public:
  // The bytes must outlive the archive; nothing is copied.
  static std::expected<ZipArchive, std::string> open(std::string_view bytes, std::uint64_t budget);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Part names compare without regard to case and without a leading "/".
  bool has(std::string_view name) const;
  // Hands the entry's inflated bytes to `chunk` piece by piece; an answer
  // of false stops the read early (not an error).
  std::expected<void, std::string> stream(std::string_view name,
                                          const std::function<bool(std::string_view)>& chunk);
  // The whole entry, for the small parts (relationships, workbook lists);
  // `cap` bounds it further.
  std::expected<std::string, std::string> read(std::string_view name, std::uint64_t cap);

  std::uint64_t inflated() const { return inflated_; }
  // Whether a read ran into the budget (as opposed to a damaged entry).
  bool over_budget() const { return over_budget_; }

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> h, std::uint64_t budget);
  std::optional<std::uint64_t> index_of(std::string_view name) const;

  std::unique_ptr<Handle> h_;
  std::uint64_t budget_ = 0;
  std::uint64_t inflated_ = 0;
  bool over_budget_ = false;
};

// The text a budget overrun reports, shared so callers can tell it from a
// damaged file.
std::string over_budget_text(std::uint64_t budget);

}  // namespace rz::workbook
