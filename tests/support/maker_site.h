// The maker-site peer (tests/peers/maker_site/peer.py), started once per
// test binary on a loopback port, and its test hooks under /_peer/.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "agent/child.h"
#include "base/json.h"
#include "tests/support/block_on.h"
#include "tests/support/tree.h"

namespace rz::testing {

struct MakerSite {
  std::unique_ptr<agent::Child> child;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The account token the peer accepts on its grant paths.
inline constexpr std::string_view kMakerSiteToken = "site-token";

inline std::string maker_site_script() {
  return (source_dir() / "tests" / "peers" / "maker_site" / "peer.py").string();
}

// The running peer; its port is 0 when it did not start.
inline MakerSite& maker_site() {
  static MakerSite peer = [] {
    MakerSite p;
    agent::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {maker_site_script(), "--port", "0", "--token", std::string(kMakerSiteToken)};
    cmd.env = agent::current_environment();
    cmd.pipe_stderr = false;
    auto child = agent::Child::start(test_runtime().executor(), cmd);
    if (!child) return p;
    agent::LineReader lines(std::move((*child)->stdout_pipe));
    auto read_port = [&lines]() -> Task<int> {
      auto l = co_await lines.next();
      if (!l || !l->bytes.starts_with("port ")) co_return 0;
      co_return std::atoi(l->bytes.c_str() + 5);
    };
    p.port = block_on(test_runtime().executor(), read_port());
    p.child = std::move(*child);
    return p;
  }();
  return peer;
}

// A GET of the path, or a POST of the body; the answer's body.
inline std::string maker_site_call(const std::string& path,
                                   const std::optional<Json>& body = std::nullopt) {
  std::string out;
  CURL* h = curl_easy_init();
  std::string url = maker_site().base() + path;
  std::string text = body ? to_text(*body) : "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
  auto sink = +[](char* d, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return out;
}

// How many requests the peer answered on the path (with its query, when
// the path names one).
inline int maker_site_count(const std::string& path) {
  char* escaped = curl_easy_escape(nullptr, path.c_str(), static_cast<int>(path.size()));
  std::string query = escaped ? escaped : "";
  curl_free(escaped);
  auto j = parse_json(maker_site_call("/_peer/count?path=" + query));
  return j ? j->value("count", -1) : -1;
}

}  // namespace rz::testing
