// The environment rows.
//
// JSON written into data columns goes through json_text_for_store, so a
// value holding text that is not UTF-8 is refused instead of being stored
// with replaced bytes.
#include "core/runtime/env_rows.h"

#include "base/record_fields.h"
#include "core/runtime/kv.h"

namespace rz {

namespace {

constexpr Field<EnvRec> kEnvFields[] = {
    field<&EnvRec::id>("id"),
    field<&EnvRec::name>("name"),
    field<&EnvRec::is_protected>("protected", false),
    field<&EnvRec::require_tls>("requireTls", false),
    field<&EnvRec::ai_policy>("aiPolicy", "full"),
    field<&EnvRec::order>("order", 0),
    field<&EnvRec::version>("version", 0),
};
constexpr RecordForm<EnvRec> kEnvForm{"struct EnvRec", kEnvFields};

}  // namespace

Result<EnvRec> read_env(const Json& value) { return kEnvForm.read(value); }

Json env_rec_json(const EnvRec& env) { return kEnvForm.json(env); }

Json env_view_json(const EnvRec& env) {
  Json j = env_rec_json(env);
  j.erase("version");
  return j;
}

}  // namespace rz
