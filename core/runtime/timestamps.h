// The text form in which the back end writes timestamps.
#pragma once

#include <chrono>
#include <string>

namespace rz {

// RFC 3339 in UTC with exactly three decimals and "Z", for example
// 2026-03-04T06:05:07.089Z. Sub-millisecond digits are cut, never rounded,
// so a text never names a time later than the clock's.
std::string timestamp_text(std::chrono::system_clock::time_point t);
std::string now_timestamp();

}  // namespace rz
