// Files a person attaches to a message for the agent: checked against the
// limits of one message, told apart by their bytes, and turned into what
// the model reads (an image block, a PDF document block, or a text block
// carrying a spreadsheet's cells or a text file's text), with one display
// record per file for the conversation view. Given a folder, every file is
// also copied there and the text blocks become previews that point at the
// copies.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rz {

struct AttachedContent {
  std::vector<Json> content_blocks;   // Messages API content blocks, then the note on saved copies
  std::vector<Json> display_records;  // {name, kind, size, thumb} per attachment
  std::vector<std::string> saved_files;  // names of the copies in the folder
};

// `value` is the `attachments` parameter as sent (anything but an array
// gives nothing). Fails with bad_request for the first attachment that
// can't be taken; copies already written stay in the folder.
Result<AttachedContent> attachments_to_content(const Json& value,
                                               const std::optional<std::filesystem::path>& folder);

// The text block of one attachment: its text cut to `limit` characters,
// with a note on what was left out, inside an <attachment> element.
Json attachment_text(std::string_view name, std::string_view kind, std::size_t bytes,
                     std::string_view text, std::size_t limit,
                     const std::optional<std::string>& saved);

}  // namespace rz
