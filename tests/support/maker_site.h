// The maker-site peer (tests/peers/maker_site/peer.py), started once per
// test binary on a loopback port, and its test hooks under /_peer/.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/child.h"
#include "base/json.h"
#include "tests/support/block_on.h"
#include "tests/support/scoped_env.h"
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

// A GET of an address as a browser makes it: the status, the body and the
// redirect target (empty when none); no redirect is followed.
struct BrowserAnswer {
  long status = 0;
  std::string body, location;
};
inline BrowserAnswer browser_get(const std::string& url) {
  BrowserAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  auto sink = +[](char* d, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    char* target = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    if (target) a.location = target;
  }
  curl_easy_cleanup(h);
  return a;
}

// The browser's step of a sign-in: opens the sign-in address, and follows
// the site's redirect back to the loopback return address. `before` runs
// first with the return address's origin ("http://127.0.0.1:N"), for stray
// requests such as a site icon. The last answer is the loopback's.
inline BrowserAnswer browse_sign_in(const std::string& url,
                                    const std::function<void(const std::string&)>& before = {}) {
  BrowserAnswer page = browser_get(url);
  if (page.location.empty()) return page;
  if (before) {
    std::string origin = page.location.substr(0, page.location.find('/', 7));
    before(origin);
  }
  return browser_get(page.location);
}

// Points the core's site and cloud addresses at the peer for as long as
// the answer lives; the caller keeps it for the length of its test.
[[nodiscard]] inline ScopedEnv use_maker_site_peer() {
  ScopedEnv env;
  env.set("ROZUZOVER_ALLOW_ENV", "1");
  env.set("ROZUZOVER_SITE", maker_site().base());
  env.set("ROZUZOVER_CLOUD", maker_site().base());
  return env;
}

// The peer's model of team workspace `ws` (its "workspace", "grants" and
// the rest); an empty object when the peer has none.
inline Json team_peer_model(const std::string& ws) {
  return parse_json(maker_site_call("/_peer_team/workspace?id=" + ws)).value_or(Json::object());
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
