// Feeds arbitrary text to the MongoDB engine's text readers. The first byte
// picks the entry: a typed value (relaxed reader, conversion to BSON, both
// writers) or a whole shell text (parser, classifier, operation names).
//
// Beyond not crashing, a typed value must come out of the two writers as
// the same text, and that text must read back, through our own reader, to a
// value the writer writes the same way again (unless the extra levels of
// the "$"-forms carry it past the reader's nesting bound). Every write
// verdict carries a reason and no read verdict does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/mongo/bson_forms.h"
#include "engines/mongo/bson_json.h"
#include "engines/mongo/classify.h"
#include "engines/mongo/relaxed.h"
#include "engines/mongo/shell.h"

namespace {

std::string written(const rz::BsonValue& v) {
  std::string text;
  rz::write_relaxed_json(v.raw(), text);
  if (rz::to_text(rz::bson_to_json(v)) != text) std::abort();
  return text;
}

void typed_value(std::string_view text) {
  auto relaxed = rz::parse_relaxed(text);
  if (!relaxed) {
    if (relaxed.error().kind != rz::EngineErrorKind::Parse) std::abort();
    return;
  }
  auto bson = rz::relaxed_to_bson(std::move(*relaxed));
  if (!bson) return;
  const std::string once = written(*bson);
  auto again = rz::parse_relaxed(once);
  if (!again) {
    if (again.error().message.find("nesting deeper than") != 0) std::abort();
    return;
  }
  auto bson_again = rz::relaxed_to_bson(std::move(*again));
  if (!bson_again || written(*bson_again) != once) std::abort();
}

void shell_text(std::string_view text) {
  auto statements = rz::parse_mongo_shell(text);
  if (!statements) {
    if (statements.error().kind != rz::EngineErrorKind::Parse) std::abort();
    return;
  }
  for (const auto& st : *statements) {
    const rz::StatementVerdict v = rz::classify_mongo_statement(st);
    if (v.write != v.reason.has_value()) std::abort();
    if (st.op_name().empty() || st.text.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    shell_text(text);
  else
    typed_value(text);
  return 0;
}
