// A person's own cloud session, used straight against the cloud's public
// routes of the maker-site peer: what a member can do with her session
// alone, without her computer's program.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/json.h"
#include "tests/support/maker_site.h"

namespace rz::testing {

struct CloudAnswer {
  long status = 0;
  Json body;
};

// The session token the cloud hands the person with this account id.
inline std::string cloud_session_of(const std::string& sub) {
  return parse_json(maker_site_call("/_peer/mint", Json{{"sub", sub}}))
      .value_or(Json::object())
      .value("jwt", "");
}

// A request as the session makes it; a GET sends no body.
inline CloudAnswer cloud_request(const std::string& method, const std::string& path,
                                 const std::string& jwt, const Json& body = Json::object()) {
  std::string out;
  const std::string url = maker_site().base() + path;
  const std::string text = to_text(body);
  const std::string auth = "Authorization: Bearer " + jwt;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
  auto sink = +[](char* d, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(h);
  CloudAnswer a;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  a.body = parse_json(out).value_or(Json());
  return a;
}

}  // namespace rz::testing
