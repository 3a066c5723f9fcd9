// The content-security policy of the front end.
//
// One table of thirteen directives holds for every page. When the page
// server delivers an HTML page it extends `script-src` with the digests of
// the embedded script files and of the page's own inline scripts and sends
// the result as the page's "Content-Security-Policy" header. The policy
// keeps the page to its own files: apart from images, which may come from
// any HTTPS address, it loads nothing from elsewhere and sends no request
// of its own to another server, so outside requests go through the back
// end over the bridge (a WebKit script-message handler, which the policy
// does not govern).
#pragma once

#include <map>
#include <span>
#include <string>

#include "desktop/config/embedded_files.h"

namespace rz {

// Directive name -> its sources, separated by single spaces.
using CspDirectives = std::map<std::string, std::string>;

// The thirteen directives of the program.
CspDirectives security_policy();

// The header text of one page: each directive as its name, a space and its
// sources, joined by "; ", with the script digests of `hashes` appended to
// `script-src` (style digests to `style-src`) in their order.
std::string content_security_policy(const CspDirectives& directives,
                                    std::span<const ScriptHash> hashes);

}  // namespace rz
