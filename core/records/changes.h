// Which record a method changes, for the shells that must let changes of
// one record take effect in the order their calls arrived.
//
// A front end may send a second change before the first is answered (two
// quick toggles); calls run concurrently, so without an order the older
// change could be stored last. Only methods named here wait for each other,
// and only for calls that change the same record.
#pragma once

#include <optional>
#include <string_view>

namespace rz {

// The record `method` changes, or none for a method that changes no record
// of this kind.
std::optional<std::string_view> record_changed_by(std::string_view method);

}  // namespace rz
