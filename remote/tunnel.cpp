/*
 * Translates between the JSON messages of the channel and the request and answer types of the
 * handlers. An incoming message is read in three independent steps: its plain fields, which cannot
 * be refused, then its body and its headers, which either yield a value or a ready error answer to
 * send back. An outgoing answer is built into one message that echoes the request's id. The
 * functions keep no state between calls.
 */
#include "remote/tunnel.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "remote/crypto.h"

namespace rz::remote {

namespace {

// Members are counted as they arrive, before names are dropped or merged; kMaxHeaders counts the
// names that remain. The byte total adds names and values without separators. Exceeding these
// three gives 431, but a single name or value over its own limit gives 400.
constexpr std::size_t kMaxHeaderMembers = 64;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxValueBytes = 4096;

// Entries must be lower-case, since they are compared with names already lowered.
constexpr std::array<std::string_view, 12> kNeverPassed = {"connection",
                                                           "content-length",
                                                           "host",
                                                           "http2-settings",
                                                           "keep-alive",
                                                           "proxy-authenticate",
                                                           "proxy-authorization",
                                                           "proxy-connection",
                                                           "te",
                                                           "trailer",
                                                           "transfer-encoding",
                                                           "upgrade"};

const char* const kHeadersMessage =
    "The request's headers are not ones that may cross the channel.";

// Upper-case letters are missing on purpose of the check: names are lowered before they get here.
bool name_char(char c) {
  if (is_ascii_lower(c) || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A value's bytes as code points: controls other than tab, DEL and the C1
// controls are refused. An ill-formed sequence is no control.
bool value_ok(std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    const auto step = decode_utf8(v, i);
    const char32_t cp = step.valid ? step.code_point : 0xFFFD;
    if ((cp < 32 && cp != '\t') || (cp >= 127 && cp <= 159)) return false;
    // Steps at least one byte, so that a reported length of 0 cannot keep the loop in place.
    i += std::max<std::size_t>(step.length, 1);
  }
  return true;
}

std::string_view trim_space_tab(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Standard base64, "=" padding optional, non-zero unused bits accepted.
std::optional<std::string> decode_body_base64(std::string_view text) {
  std::size_t pad = 0;
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // Padding may be left out but not be wrong: "aGk=" counts 3 + 1 = 4 and passes, "aGk==" counts 3
  // + 2 = 5 and fails, and "aGk" skips the check.
  if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  std::string url(text);
  // The decoder takes the url alphabet, so the two differing characters are swapped. Incoming "-"
  // and "_" must be refused here, because after the swap "__4" could not be told from "//4".
  for (char& c : url) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_') {
      return std::nullopt;
    }
  }
  auto bytes = decode_base64url(url);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

bool flag_of(const Json& msg, const char* key) { return member_true(msg, key); }

TunnelRequest request_of(const Json& msg) {
  TunnelRequest r;
  // The id is copied whatever its type, so that the answer can carry the same value back.
  if (auto it = msg.find("id"); it != msg.end()) r.id = *it;
  if (auto it = msg.find("m"); it != msg.end() && it->is_string()) {
    r.method = to_ascii_upper(it->get<std::string>());
  }
  if (auto it = msg.find("p"); it != msg.end() && it->is_string()) r.path = it->get<std::string>();
  r.body_base64 = flag_of(msg, "b64");
  return r;
}

std::expected<std::optional<std::string>, TunnelResponse> read_request_body(const Json& msg) {
  auto it = msg.find("b");
  if (it == msg.end() || it->is_null()) return std::optional<std::string>();
  // A value that is not text is written out before the flag is looked at, so with "b64" true the
  // number 12 is decoded as the base64 text "12".
  std::string text = it->is_string() ? it->get<std::string>() : to_text(*it);
  if (!flag_of(msg, "b64")) return std::optional<std::string>(std::move(text));
  auto bytes = decode_body_base64(trim_space(text));
  if (!bytes) {
    return std::unexpected(json_error_response(400, "bad_body", "The body is not valid base64."));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<HeaderList, TunnelResponse> filter_request_headers(const Json& msg) {
  auto bad = [] {
    return std::unexpected(json_error_response(400, "bad_headers", kHeadersMessage));
  };
  auto large = [] {
    return std::unexpected(json_error_response(431, "headers_too_large", kHeadersMessage));
  };
  HeaderList out;
  auto it = msg.find("h");
  if (it == msg.end() || it->is_null()) return out;
  if (!it->is_object()) return bad();
  // Checked ahead of the loop, so dropped and repeated names count too.
  if (it->size() > kMaxHeaderMembers) return large();
  std::size_t total = 0;
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m.value().is_string()) return bad();
    const std::string name = to_ascii_lower(trim_space(m.key()));
    if (name.empty() || name.size() > kMaxNameBytes ||
        !std::all_of(name.begin(), name.end(), name_char)) {
      return bad();
    }
    // Comes before the value checks: a dropped header may have an overlong value and adds nothing
    // to the total, though its value must still be a string.
    if (std::find(kNeverPassed.begin(), kNeverPassed.end(), name) != kNeverPassed.end()) continue;
    const std::string raw = m.value().get<std::string>();
    // A view into raw, which therefore has to live as long as value is used.
    const std::string_view value = trim_space_tab(raw);
    if (value.size() > kMaxValueBytes || !value_ok(value)) return bad();
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
    if (same != out.end()) {
      // The old entry is taken out of the total before the new one is added. With "A": "1" and
      // then "a": "3" the total goes from 2 to 0 and back to 2, and the entry keeps its place.
      const std::size_t others = total - same->first.size() - same->second.size();
      if (others + name.size() + value.size() > kMaxHeaderBytes) return large();
      total = others + name.size() + value.size();
      same->second = std::string(value);
    } else {
      if (total + name.size() + value.size() > kMaxHeaderBytes) return large();
      // Reached just for a new name, so with 32 names kept a repeat can still replace its value.
      if (out.size() >= kMaxHeaders) return large();
      total += name.size() + value.size();
      out.emplace_back(name, std::string(value));
    }
  }
  return out;
}

Json response_message(const Json& id, TunnelResponse response, HeaderList headers, bool rb64) {
  std::optional<std::string> fallback;
  if (auto ct = std::find_if(headers.begin(), headers.end(),
                             [](const auto& h) { return h.first == "content-type"; });
      ct != headers.end()) {
    // The header is removed even when the response has its own content type, so that "h" does not
    // repeat what "ct" says.
    fallback = ct->second;
    headers.erase(ct);
  }
  Json out = Json::object();
  out["t"] = "res";
  out["id"] = id;
  out["s"] = response.status;
  bool b64 = false;
  // A JSON string holds text, so raw bytes need one of the two fallbacks below. An empty body is
  // valid and goes out as "".
  if (is_valid_utf8(response.body)) {
    out["b"] = std::move(response.body);
  } else if (rb64) {
    out["b"] = base64_encode(std::string_view(response.body));
    b64 = true;
  } else {
    out["b"] = utf8_lossy(response.body);
  }
  if (response.content_type) {
    out["ct"] = *response.content_type;
  } else if (fallback) {
    out["ct"] = *fallback;
  }
  // Tells the receiver to decode "b"; a UTF-8 body goes unmarked even when rb64 is true.
  if (b64) out["b64"] = true;
  if (!headers.empty()) {
    Json h = Json::object();
    for (auto& [name, value] : headers) h[name] = value;  // a repeat keeps its place
    out["h"] = std::move(h);
  }
  return out;
}

TunnelResponse json_response(int status, const Json& value) {
  return TunnelResponse{status, "application/json", to_text(value)};
}

}  // namespace rz::remote
