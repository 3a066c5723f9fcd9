// A plain GET to the maker's site, for the key set and other small
// documents: blocking (run it on the blocking pool), with its own time-out.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace rz {

struct SiteAnswer {
  long status = 0;
  std::string body;
};

// The answer of any status, or the client's error text for a transport
// failure or the time-out.
std::expected<SiteAnswer, std::string> site_get(const std::string& url,
                                                std::chrono::milliseconds timeout);

// Any method, with the maker account's token as bearer when given.
std::expected<SiteAnswer, std::string> site_request(const std::string& method,
                                                    const std::string& url,
                                                    const std::string& bearer,
                                                    std::chrono::milliseconds timeout);

// "HTTP 404 Not Found": the status and its standard reason phrase.
std::string http_status_text(long status);

}  // namespace rz
