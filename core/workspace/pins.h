// The pin store: this computer's trusted certificate fingerprint of each
// connection (kind "cert") and host key of each SSH tunnel (kind "ssh").
//
// Pins are keyed by object id alone and outlive their objects, so an id
// must never be reused across workspaces: `check_save_target` refuses to
// create an object under an id that another workspace holds or that a pin
// already names (see conn_edit.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/runtime/store.h"

namespace rz {

inline constexpr std::string_view kCertPin = "cert";
inline constexpr std::string_view kSshPin = "ssh";

// None when there is no pin, and on a store fault (read as a first contact).
std::optional<std::string> load_pin(LocalStore& store, std::string_view kind,
                                    std::string_view target);
Result<void> save_pin(LocalStore& store, std::string_view kind, std::string_view target,
                      std::string_view fingerprint);
// A missing pin is no error.
Result<void> delete_pin(LocalStore& store, std::string_view kind, std::string_view target);

}  // namespace rz
