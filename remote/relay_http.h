// The relay's HTTP calls (the registration of this computer): one POST
// with a JSON body, its status and body back, within a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"

namespace rz::remote {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class RelayHttp {
 public:
  virtual ~RelayHttp() = default;
  // The failure text describes why no answer arrived.
  virtual Task<std::expected<HttpAnswer, std::string>> post(
      std::string url, std::vector<std::pair<std::string, std::string>> headers,
      std::string body) = 0;
};

// The one HTTP client (net/), with a pool of its own; each request is
// bounded by `limit` as a whole.
std::shared_ptr<RelayHttp> make_relay_http(std::chrono::seconds limit);

}  // namespace rz::remote
