// The updater's HTTP requests, through the one HTTP client (net/http.h).
//
// Every request has a stall limit (it fails when no data arrives for that
// long) and may have an overall limit; redirects are followed only to
// HTTPS. Plain HTTP is refused unless the options allow it, which only the
// tests do against their loopback server. The body is kept in memory, or
// handed piece by piece to a sink, up to a bound, and each piece is reported
// to a callback with the expected total.
// The calls block: run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace rz::update {

struct FetchOptions {
  std::string accept;                                 // the Accept header
  std::optional<std::chrono::seconds> overall_limit;  // none: no overall limit
  std::chrono::seconds stall_limit{120};
  std::size_t max_bytes = 64u << 20;
  bool allow_plain_http = false;
  // Called after each piece of a successful (2xx) reply with the piece's
  // size and the Content-Length when the reply gave a decimal one.
  std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_chunk;
  // When set, each piece of a successful reply's body goes here instead of
  // into the reply; an error stops the transfer and is the request's error.
  std::function<Result<void>(std::span<const std::uint8_t> piece)> sink;
};

struct FetchReply {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Performs a GET. A transfer failure is an update failure of kind
// `timed_out` (nothing arrived for the stall limit), `request` (anything
// else, the overall limit included) or the sink's own; a reply with any
// status is a success of this function, and its caller judges the status.
Result<FetchReply> http_get(const std::string& url, const FetchOptions& options);

// The host part of an http(s) address, for the texts that name the site.
std::string url_host(std::string_view url);

}  // namespace rz::update
