// The updater's verification key, the one place the build setting enters
// the code. The updater reads it (desktop/update/minisign.h).
#include "desktop/config/plugin_settings.h"

#ifndef RZ_UPDATER_PUBKEY
#error "RZ_UPDATER_PUBKEY must be defined by the build (see desktop/config/CMakeLists.txt)"
#endif

namespace rz {

std::string_view updater_public_key() { return RZ_UPDATER_PUBKEY; }

}  // namespace rz
