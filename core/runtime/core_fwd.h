// Forward declarations of the shared core record, for headers that only
// pass it along.
#pragma once

#include <memory>

namespace rz {
struct Core;
using CorePtr = std::shared_ptr<Core>;
}  // namespace rz
