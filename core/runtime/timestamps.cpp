// The text form in which the back end writes timestamps.
#include "core/runtime/timestamps.h"

#include <fmt/format.h>

namespace rz {

std::string timestamp_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 must not round towards the epoch.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  const int year = static_cast<int>(date.year());
  const std::string year_text =
      (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string now_timestamp() { return timestamp_text(std::chrono::system_clock::now()); }

}  // namespace rz
