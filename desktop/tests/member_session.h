// What a member holds of the cloud when she acts on her own: her session
// token, used straight against the cloud's public routes, and what the
// cloud lists (through the peer's model) of devices and members.
#pragma once

#include <curl/curl.h>

#include <map>
#include <set>
#include <string>

#include "base/json.h"
#include "tests/support/maker_site.h"

namespace rz::testing {

struct Answer {
  long status = 0;
  Json body;
};

// A session token of `sub`, as the site hands one to that person.
inline std::string session_of(const std::string& sub) {
  return parse_json(maker_site_call("/_peer/mint", Json{{"sub", sub}}))
      .value_or(Json::object())
      .value("jwt", "");
}

// A request to the cloud's public routes as a member's session makes it.
inline Answer cloud_request(const std::string& method, const std::string& path,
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
  Answer a;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  a.body = parse_json(out).value_or(Json());
  return a;
}

// The devices the cloud lists for a member: id -> public key.
inline std::map<std::string, std::string> listed_devices(const std::string& ws,
                                                         const std::string& member) {
  std::map<std::string, std::string> out;
  const Json model = team_peer_model(ws);
  for (const auto& m : model["workspace"]["members"])
    if (m.value("id", "") == member)
      for (const auto& d : m["devices"]) out[d.value("id", "")] = d.value("publicKey", "");
  return out;
}

inline std::string listed_member(const std::string& ws, const std::string& email) {
  const Json model = team_peer_model(ws);
  for (const auto& m : model["workspace"]["members"])
    if (m.value("email", "") == email) return m.value("id", "");
  return "";
}

// The grants the cloud holds for an owner ("" for team, master and signer
// keys), as "deviceId slot epoch".
inline std::set<std::string> stored_grants(const std::string& ws, const std::string& object) {
  std::set<std::string> out;
  const Json model = team_peer_model(ws);
  for (const auto& g : model["grants"])
    if (g.value("objectId", "") == object)
      out.insert(g.value("deviceId", "") + " " + g.value("slot", "") + " " +
                 std::to_string(g.value("epoch", 0)));
  return out;
}

}  // namespace rz::testing
