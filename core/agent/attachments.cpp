/*
 * Turns the files sent with one message into content for the model, stopping at the first that
 * fails. attachments_to_content drives it: each file is decoded from base64, measured, sorted by
 * decide_kind, copied by save_copy when there is a folder, and only then built into a block, so
 * that the block's note can name the copy. Images and PDFs go on as base64, while sheets and text
 * end in text_block, which cuts them to the character limit. Sheets first pass through a
 * BoundedText that keeps a beginning and counts the rest, so the totals in the notes include text
 * that was not kept.
 */
#include "core/agent/attachments.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>

#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/agent/prompt.h"
#include "core/agent/workbook/workbook.h"

namespace rz {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAttachments = 10;
constexpr std::size_t kMaxOne = 20971520;    // 20 MiB
constexpr std::size_t kMaxTotal = 33554432;  // 32 MiB
constexpr std::size_t kMaxThumb = 98304;
// Workbook text is kept up to this many bytes and only counted beyond:
// far past the most a block can keep (200,000 characters of at most four
// bytes), so what the model sees is the same, and a sheet whose first
// rows span a huge range cannot fill memory with commas.
constexpr std::size_t kWorkbookTextCap = 4 * 1024 * 1024;

RpcError bad(std::string message) {
  return RpcError::make(ErrorCode::bad_request, std::move(message));
}

RpcError unreadable_format(const std::string& name) {
  return bad(tr(
      name + " 不是能读的格式：支持图片、PDF、Excel / CSV 和文本文件",
      name + " isn't a format the Agent can read: images, PDF, Excel / CSV and text files work"));
}

RpcError not_saved(const std::string& name) {
  return bad(tr(name + " 没能存进对话的文件夹",
                "Couldn't save " + name + " into the conversation's folder"));
}

// What a value in an element's attribute may not hold: its own quote, and
// tags of the framing.
std::string attribute_text(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '"') c = '\'';
  return escape_tags(s);
}

enum class Kind { image, pdf, spreadsheet, text };

struct Decided {
  Kind kind;
  std::string media_type;  // images
};

// Magic bytes win over the name, and the name over `mime`: a PNG called notes.xlsx is an image.
// Workbooks are known by extension alone, and everything unmatched, CSV included, is taken as text
// for decode_text to accept or refuse. `mime` must already be in lower case.
std::optional<Decided> decide_kind(std::string_view bytes, std::string_view name,
                                   std::string_view mime) {
  auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (bytes.size() >= 4 && starts("\x89PNG")) return Decided{Kind::image, "image/png"};
  if (bytes.size() >= 3 && starts("\xFF\xD8\xFF")) return Decided{Kind::image, "image/jpeg"};
  if (bytes.size() >= 4 && starts("GIF8")) return Decided{Kind::image, "image/gif"};
  if (bytes.size() >= 13 && starts("RIFF") && bytes.substr(8, 4) == "WEBP")
    return Decided{Kind::image, "image/webp"};
  if (bytes.size() >= 4 && starts("%PDF")) return Decided{Kind::pdf, ""};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = to_ascii_lower(name.substr(dot + 1));
    if (ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "xls" || ext == "ods")
      return Decided{Kind::spreadsheet, ""};
  }
  // A declared image with none of the signatures above, such as an SVG, is refused here; otherwise
  // its source would reach the model as plain text.
  if (mime.starts_with("image/")) return std::nullopt;
  return Decided{Kind::text, ""};
}

// Whole-input conversion to UTF-8; nothing for malformed or cut input.
std::optional<std::string> convert(const char* from, std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size(), done = 0;
  bool ok = true;
  while (src_left > 0) {
    // Taken anew each round, since a resize may have moved the buffer; `done` marks where the last
    // round stopped, including one that ended in E2BIG after writing part of its output.
    char* dst = out.data() + done;
    std::size_t dst_left = out.size() - done;
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    done = out.size() - dst_left;
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

// Tries UTF-8, then UTF-16 by its byte order mark, then GBK. UTF-8 goes first because GBK also
// accepts many UTF-8 sequences and would turn them into other characters. The bytes FF FE 41 00
// can't be UTF-8, so they go to UTF-16LE without the mark and give "A".
std::optional<std::string> decode_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos) return std::string(bytes);
  std::optional<std::string> text;
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE"))
    text = convert("UTF-16LE", bytes.substr(2));
  else if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF"))
    text = convert("UTF-16BE", bytes.substr(2));
  else
    text = convert("GBK", bytes);
  // Binary data that happens to convert often gives itself away by a NUL; UTF-16 text in ASCII
  // letters without a mark is refused for the same reason.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// The name a copy is saved under, before a free one is looked for.
std::string file_name_for(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Step step = decode_utf8(name, i);
    std::size_t len = step.valid && step.length ? step.length : 1;
    char32_t cp = step.valid ? step.code_point : 0xFFFD;
    bool replace = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == ':' ||
                   cp == '<' || cp == '>' || cp == '?' || cp == '|';
    if (replace)
      out += '_';
    else
      out.append(name.substr(i, len));
    i += len;
  }
  // Leading dots go last, so a copy doesn't start out hidden and ".." can't name the parent
  // folder: "C:\docs\..a?.txt" becomes "a_.txt", and ".." alone becomes "attachment".
  std::string trimmed(trim_space(out));
  std::size_t dots = trimmed.find_first_not_of('.');
  trimmed.erase(0, dots == std::string::npos ? trimmed.size() : dots);
  return trimmed.empty() ? "attachment" : trimmed;
}

// Writes the copy under the first free name; the name, or nothing.
std::optional<std::string> save_copy(const fs::path& folder, const std::string& name,
                                     std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // A person's uploads are theirs alone, like the store beside them.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::nullopt;
  std::string file = file_name_for(name);
  std::string stem = file, ext;
  // The number goes before the last extension: a second report.tar.gz becomes report.tar-2.gz.
  if (auto dot = file.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  for (std::size_t n = 1;; ++n) {
    std::string candidate = n == 1 ? file : stem + "-" + std::to_string(n) + ext;
    fs::path target = folder / candidate;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    // O_EXCL: a name taken in the meantime (or a link planted there) is
    // never written through; the next number is tried instead.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool ok = true;
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so the copy counts as saved only
    // after this.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      fs::remove(target, ec);
      return std::nullopt;
    }
    return candidate;
  }
}

// Text kept up to a cap and only counted past it.
struct BoundedText {
  std::string text;
  std::size_t dropped_chars = 0;
  bool full() const { return text.size() >= kWorkbookTextCap; }
  // A piece is kept whole or only counted, so the text may pass the cap by its last piece but
  // isn't cut inside a character. Once full it stays full, which keeps `text` an unbroken
  // beginning of all that was added.
  void add(std::string_view s) {
    if (full())
      dropped_chars += char_count(s);
    else
      text += s;
  }
  // Fills up to one byte past the cap, so that full() holds from then on. With 10 bytes of room
  // and n = 50, 11 commas are kept and 39 counted.
  void add_commas(std::uint64_t n) {
    std::uint64_t room =
        full() ? 0 : std::min<std::uint64_t>(n, kWorkbookTextCap - text.size() + 1);
    text.append(static_cast<std::size_t>(room), ',');
    dropped_chars += static_cast<std::size_t>(n - room);
  }
};

// CSV quoting: a cell holding a comma, a quote or a line break is wrapped in quotes and its own
// quotes are doubled, so a"b becomes "a""b".
void add_field(BoundedText& out, std::string_view cell) {
  if (cell.find_first_of(",\"\n\r") == std::string_view::npos) {
    out.add(cell);
    return;
  }
  out.add("\"" + replace_char(cell, '"', "\"\"") + "\"");
}

// `s.head` may skip rows and cells; the gaps are written as commas. This relies on rows and
// columns in ascending order, with each column below `s.cols`, since the differences are unsigned
// and would wrap otherwise. With 5 columns and cells x at 1 and y at 3, a row becomes `,x,,y,`
// from 1, 2 and 1 commas.
void add_sheet(BoundedText& out, workbook::Sheet& s, std::size_t row_limit, bool& left_out) {
  out.add("## Sheet \"" + s.name + "\" (" + std::to_string(s.rows) + " rows × " +
          std::to_string(s.cols) + " columns, as CSV)\n");
  std::uint64_t shown = std::min<std::uint64_t>(s.rows, row_limit);
  std::size_t next = 0;
  for (std::uint64_t r = 0; r < shown; ++r) {
    std::uint64_t col = 0;
    if (next < s.head.size() && s.head[next].first == r) {
      for (auto& [c, text] : s.head[next].second) {
        out.add_commas(c - col);
        add_field(out, text);
        col = c;
      }
      ++next;
    }
    if (s.cols) out.add_commas(s.cols - 1 - col);
    out.add("\n");
  }
  if (s.rows > row_limit) {
    out.add("… " + std::to_string(s.rows - row_limit) + " more rows not included\n");
    left_out = true;
  }
}

// `extra_chars` are characters the caller counted but left out of `text`; they enter the total and
// so the decision to cut. `bytes` is the size of the original file. The cut comes before the
// escaping, so `limit` measures the source's own characters.
Json text_block(std::string_view name, std::string_view kind, std::size_t bytes,
                std::string_view text, std::size_t extra_chars, std::size_t limit,
                const std::optional<std::string>& saved) {
  std::size_t count = char_count(text) + extra_chars;
  std::string_view kept = count > limit ? char_prefix(text, limit) : text;
  std::string note;
  if (count > limit)
    note = saved ? "\n[a preview: the first " + std::to_string(limit) + " of " +
                       std::to_string(count) + " characters — the whole file is ./uploads/" +
                       *saved + "; read it with python3 / jq]"
                 : "\n[truncated: the first " + std::to_string(limit) + " of " +
                       std::to_string(count) + " characters]";
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = "<attachment name=\"" + attribute_text(name) + "\" kind=\"" +
                  attribute_text(kind) + "\" bytes=\"" + std::to_string(bytes) + "\">\n" +
                  escape_tags(kept) + note + "\n</attachment>";
  return block;
}

}  // namespace

Json attachment_text(std::string_view name, std::string_view kind, std::size_t bytes,
                     std::string_view text, std::size_t limit,
                     const std::optional<std::string>& saved) {
  return text_block(name, kind, bytes, text, 0, limit, saved);
}

Result<AttachedContent> attachments_to_content(const Json& value,
                                               const std::optional<std::filesystem::path>& folder) {
  AttachedContent out;
  if (!value.is_array() || value.empty()) return out;
  if (value.size() > kMaxAttachments) {
    auto n = std::to_string(kMaxAttachments);
    return fail(
        bad(tr("一条消息最多 " + n + " 个附件", "At most " + n + " attachments per message")));
  }
  // With a folder the model is pointed at the copy, so a short preview does; without one the block
  // is all it gets, hence the larger limits.
  const std::size_t char_limit = folder ? 12000 : 200000;
  const std::size_t row_limit = folder ? 40 : 5000;
  std::size_t total = 0;
  for (const Json& a : value) {
    // Null for a missing key, a value that isn't a string, or an attachment that isn't an object.
    // The pointer reaches into `a`, so it holds only while `value` stays unchanged.
    auto text_of = [&](const char* key) -> const std::string* {
      if (!a.is_object()) return nullptr;
      auto it = a.find(key);
      return it != a.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* name_p = text_of("name");
    std::string name = name_p && !name_p->empty() ? *name_p : "attachment";
    std::string mime = text_of("mime") ? to_ascii_lower(*text_of("mime")) : "";
    const std::string* data = text_of("data");
    if (!data) return fail(bad("attachment without data"));
    std::string_view payload = *data;
    // Cuts off a data URL's prefix: the marker is 8 characters long, so
    // data:text/plain;base64,QUJD leaves QUJD. Without the marker the whole string is taken as
    // base64.
    if (auto at = payload.find(";base64,"); at != std::string_view::npos)
      payload.remove_prefix(at + 8);
    auto decoded = base64_decode_string(trim_space(payload));
    if (!decoded)
      return fail(bad(tr("附件 " + name + " 读取失败", "Couldn't read the attachment " + name)));
    const std::string& bytes = *decoded;
    if (bytes.size() > kMaxOne)
      return fail(bad(tr(name + " 太大了（单个附件最多 20 MB）",
                         name + " is too large (20 MB per attachment)")));
    total += bytes.size();
    if (total > kMaxTotal)
      return fail(bad(tr("附件加起来太大了（一条消息最多 32 MB）",
                         "The attachments are too large together (32 MB per message)")));
    auto kind = decide_kind(bytes, name, mime);
    if (!kind) return fail(unreadable_format(name));
    // Comes after the size and kind checks, so a file refused by them leaves no copy of its own; a
    // workbook or text that can't be read further on does leave one.
    std::optional<std::string> saved;
    if (folder) {
      saved = save_copy(*folder, name, bytes);
      if (!saved) return fail(not_saved(name));
    }

    Json block = Json::object();
    const char* label = "text";
    if (kind->kind == Kind::image || kind->kind == Kind::pdf) {
      bool image = kind->kind == Kind::image;
      label = image ? "image" : "pdf";
      Json source = Json::object();
      source["type"] = "base64";
      source["media_type"] = image ? kind->media_type : "application/pdf";
      source["data"] = base64_encode(bytes);
      block["type"] = image ? "image" : "document";
      block["source"] = std::move(source);
      if (!image) block["title"] = name;
    } else if (kind->kind == Kind::spreadsheet) {
      label = "sheet";
      workbook::Limits limits;
      limits.head_rows = row_limit;
      BoundedText text;
      bool left_out = false;
      auto read = workbook::read_workbook(bytes, limits, [&](workbook::Sheet&& s) {
        add_sheet(text, s, row_limit, left_out);
        // 800,000 bytes hold at least 200,000 characters even at four bytes each, which fills the
        // larger character limit, so later sheets couldn't appear in the block.
        bool more = text.text.size() <= 799999;
        text.add("\n");
        return more;
      });
      if (!read)
        return fail(bad(tr(name + " 读不出来：" + read.error(),
                           "Couldn't read " + name + ": " + read.error())));
      block = text_block(name, "spreadsheet", bytes.size(), text.text, text.dropped_chars,
                         char_limit, saved);
      // Left-out rows are noted here, after the closing tag, because text_block knows only about
      // characters; a workbook over both limits carries both notes.
      if (saved && left_out)
        block["text"] = block["text"].get<std::string>() +
                        "\n[the rows above are a preview — the whole workbook is ./uploads/" +
                        *saved + "; read it with python3 (pandas / openpyxl)]";
    } else {
      auto text = decode_text(bytes);
      if (!text) return fail(unreadable_format(name));
      block = attachment_text(name, mime.empty() ? "text" : mime, bytes.size(), *text, char_limit,
                              saved);
    }

    Json record = Json::object();
    record["name"] = name;
    record["kind"] = label;
    record["size"] = bytes.size();
    const std::string* thumb = text_of("thumb");
    record["thumb"] = thumb && thumb->starts_with("data:image/") && thumb->size() < kMaxThumb
                          ? Json(*thumb)
                          : Json(nullptr);
    out.content_blocks.push_back(std::move(block));
    out.display_records.push_back(std::move(record));
    if (saved) out.saved_files.push_back(*saved);
  }
  // One note for all copies, placed after the attachments' own blocks; an image or PDF block
  // doesn't mention where its copy is.
  if (!out.saved_files.empty()) {
    std::string list;
    for (const auto& f : out.saved_files) list += (list.empty() ? "" : ", ") + ("./uploads/" + f);
    Json note = Json::object();
    note["type"] = "text";
    note["text"] = "[The attached files are also saved in the conversation's folder: " + list + "]";
    out.content_blocks.push_back(std::move(note));
  }
  return out;
}

}  // namespace rz
