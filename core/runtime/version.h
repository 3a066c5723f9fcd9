// The application's version, one text for the whole program.
#pragma once

#include <string_view>

namespace rz {

inline constexpr std::string_view kAppVersion = "0.3.3";

}  // namespace rz
