// The policy table and the header text built from it.
#include "desktop/config/security_policy.h"

namespace rz {

CspDirectives security_policy() {
  CspDirectives d;
  d.emplace("base-uri", "'self'");
  // The bridge to the back end is the web view's own message handler, not a
  // network origin, so the page may connect to its own origin only.
  d.emplace("connect-src", "'self'");
  d.emplace("default-src", "'self'");
  d.emplace("font-src", "'self' data:");
  d.emplace("form-action", "'none'");
  d.emplace("frame-ancestors", "'none'");
  d.emplace("frame-src", "'none'");
  d.emplace("img-src", "'self' data: blob: https:");
  d.emplace("media-src", "'self' data: blob:");
  d.emplace("object-src", "'none'");
  // Scripts come only from the embedded files (and the digests the page
  // server appends): a script built at run time from a blob would slip past
  // those digests, and the front end makes none.
  d.emplace("script-src", "'self'");
  d.emplace("style-src", "'self' 'unsafe-inline'");
  d.emplace("worker-src", "'self' blob:");
  return d;
}

std::string content_security_policy(const CspDirectives& directives,
                                    std::span<const ScriptHash> hashes) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    const bool scripts = name == "script-src";
    if (!scripts && name != "style-src") continue;
    for (const ScriptHash& h : hashes) {
      if ((h.kind == HashKind::script) != scripts) continue;
      out += ' ';
      out += h.source;
    }
  }
  return out;
}

}  // namespace rz
