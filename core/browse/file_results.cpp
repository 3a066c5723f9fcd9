// Inline file answers and the hand-off of speech methods.
#include "core/browse/file_results.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/lang.h"
#include "core/browse/browse.h"
#include "core/runtime/core.h"
#include "seal/base64.h"
#include "seal/random.h"

namespace rz {

// Turns "a/b.csv" into "a_b.csv". An empty name stays empty, and inline_file_answer then picks a
// file name itself.
std::string sanitize_file_name(std::string_view name) {
  // Works on code points so that letters outside ASCII stay whole; the C1
  // controls (U+0080..U+009F) are two bytes in UTF-8.
  std::string out;
  // Enough for any input, as the result is never longer than the name.
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 32 || c == 127) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // One "_" stands for both bytes: C2 85 is replaced, while C2 A9, a printable sign, is kept.
      out.push_back('_');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Expects the extension in lower case and without its dot.
std::string mime_for_extension(std::string_view ext) {
  if (ext == "json") return "application/json";
  if (ext == "csv") return "text/csv";
  return "application/octet-stream";
}

std::string audit_file_name(const std::optional<std::string>& name) {
  return name ? *name : std::string("rozuzover-audit.csv");
}

namespace {

// Removes the folder on every path out of the answer.
struct FolderCleanup {
  std::filesystem::path dir;
  ~FolderCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// Runs the writer on a file in a fresh folder, then reads that file back whole into memory. The
// parameters are taken by value because the coroutine still needs them after it has been
// suspended.
Task<Result<Json>> inline_file_answer(CorePtr core, std::string name, std::string ext,
                                      FileWriter write) {
  // A new id for each call keeps answers with the same file name apart.
  std::filesystem::path dir = core->data_dir / "tmp" / seal::new_id();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return fail(io_error_to_rpc(ec.message()));
  // Lives until the coroutine ends, so the folder outlasts the awaited write and the reading. The
  // stream below is declared later and so is closed before the folder is removed.
  FolderCleanup cleanup{dir};

  std::string clean = sanitize_file_name(name);
  std::filesystem::path file = dir / (clean.empty() ? "export." + ext : clean);

  auto written = co_await write(file.string());
  if (!written) co_return fail(written.error());

  auto size = std::filesystem::file_size(file, ec);
  if (ec) co_return fail(io_error_to_rpc(ec.message()));
  // Checked before reading, so an oversized file is never loaded. Exactly 48 MiB still passes;
  // Base64 then makes it a third longer, 64 MiB of text.
  if (size > kInlineFileLimit) {
    // Whole mebibytes, rounded down: 62914560 bytes give 60.
    std::string mib = std::to_string(size / 1048576);
    co_return fail(
        RpcError::make(ErrorCode::too_large,
                       tr("文件有 " + mib + " MB，太大了，不能传到平板：请在电脑上导出",
                          "The file is " + mib +
                              " MB, too large to send to the tablet: export it on the computer")));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) co_return fail(io_error_to_rpc("cannot read " + file.string()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) co_return fail(io_error_to_rpc("cannot read " + file.string()));

  // Anything but an object from the writer is dropped, since the members below need an object to
  // join.
  Json out = written->is_object() ? *written : Json::object();
  // The path would point into the folder that is about to be removed.
  out.erase("path");
  Json answer = Json::object();
  answer["name"] = clean;
  answer["mime"] = mime_for_extension(ext);
  answer["size"] = static_cast<std::uint64_t>(bytes.size());
  answer["data"] = seal::b64_encode_padded(bytes);
  // The writer's own members first, then the four of the inline answer.
  for (auto it = answer.begin(); it != answer.end(); ++it) out[it.key()] = it.value();
  co_return out;
}

Task<Result<Json>> file_result(CorePtr core, Ctx ctx, std::string name, std::string format,
                               std::string conn_id, std::optional<std::string> db,
                               std::string stmt) {
  // Captures copies, because the writer is called later, from inside the other coroutine.
  FileWriter writer = [core, ctx, format, conn_id, db, stmt](std::string path) {
    return export_result(core, ctx, format, conn_id, db, stmt, std::move(path));
  };
  // The format doubles as the extension, which decides the MIME type and the fallback file name.
  co_return co_await inline_file_answer(core, std::move(name), format, std::move(writer));
}

}  // namespace rz
