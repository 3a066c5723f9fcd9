// The writing side of an export: a file that appears at its path whole or
// not at all, and the CSV and JSON texts of rows written into it as they
// arrive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engines/cells.h"

namespace rz {

// Whether `dest` can be an export's destination: it names a file, by its
// whole path. A relative path would land in whatever folder the program
// happened to be started from, which is nobody's choice.
Result<void> check_export_path(const std::filesystem::path& dest);

// Written under a temporary name in the destination's own folder and
// renamed over the destination when complete, so a reader never sees half
// a file and a failed export leaves nothing behind. The rename replaces a
// symbolic link at the destination instead of writing through it.
//
// A program that is killed leaves its temporary file behind. So that the
// next start can remove it, each temporary file is noted in the journal
// folder given (one small file per export, holding the temporary file's
// path), and the note goes once the file is renamed or removed.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& dest,
                                   const std::filesystem::path& journal = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // Buffered; a failed write is reported by the next write or by commit.
  Result<void> write(std::string_view bytes);
  Result<void> commit();

 private:
  AtomicFile(int fd, std::filesystem::path tmp, std::filesystem::path dest,
             std::filesystem::path note);
  Result<void> flush();

  int fd_ = -1;
  std::filesystem::path tmp_, dest_, note_;
  std::string buf_;
  bool committed_ = false;
};

// The journal folder of the exports of the program on `data_dir`.
std::filesystem::path export_journal(const std::filesystem::path& data_dir);

// At start, with the data folder's lock held (so no export of it runs):
// removes each temporary file the journal names that a killed program left
// behind, and the journal's notes. Only a regular file of this user whose
// name is one this program gives its temporary files is removed, never
// what a symbolic link points to. Answers how many files went.
std::size_t remove_stale_exports(const std::filesystem::path& journal);

// Appends one CSV field (RFC 4180: quoted when it holds a comma, quote,
// CR or LF; quotes doubled). Text a spreadsheet would read as a formula
// (leading =, +, -, @, tab or CR) gets a leading single quote.
void csv_text_field(std::string_view text, std::string& out);
// A cell as a CSV field: null empty, text as above, anything else as its
// compact JSON text.
void csv_cell(const Json& cell, std::string& out);

// Turns rows into the bytes of one export format, batch by batch.
class RowFormat {
 public:
  virtual ~RowFormat() = default;
  virtual void begin(const std::vector<Column>& columns, std::string& out) = 0;
  virtual void row(const std::vector<Json>& cells, std::string& out) = 0;
  virtual void end(std::string& out) = 0;
};

// "csv" or "json" (an array of objects, one per row); none for another name.
std::unique_ptr<RowFormat> row_format(std::string_view name);

}  // namespace rz
