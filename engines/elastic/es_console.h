// The Elasticsearch console: text of requests in the form "METHOD /path",
// each followed by an optional JSON body or, for _bulk and _msearch, NDJSON
// lines; the read/write verdict of each request; and the path functions the
// engine uses to tell which endpoint and index a request addresses.
//
// The verdict is made on the path exactly as written, and the client sends
// that same text (no dot segments resolved, no escapes decoded). A server or
// a proxy on the way may still resolve dot segments or decode escapes, so a
// path that could read as another one (a dot segment, an encoded separator,
// a backslash, an empty segment) is a write whatever it seems to address.
//
// Body lines are scanned for string literals as they are collected: a line
// that begins inside a string (a multi-line or triple-quoted string) belongs
// to that string and is kept as written, never taken for a comment or a new
// request line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/elastic/es_client.h"
#include "engines/errors.h"

namespace rz {

struct EsRequest {
  std::string method;  // upper case
  std::string path;    // begins with "/", query string as written
  std::string text;    // "METHOD /path", then a line feed and the trimmed body as typed
  std::optional<EsBody> body;
  bool operator==(const EsRequest&) const = default;
};

// The requests in the order written; empty for a text without a request
// line. A body (or a bulk line) that is not strict JSON is read as relaxed
// JSON and sent as the strict JSON it stands for. Parse errors: "expected
// `METHOD /path`, found \"...\"" for text before the first request,
// "METHOD /path: parse error: ..." with the relaxed reader's error for a
// body that neither reader takes.
EngineResult<std::vector<EsRequest>> parse_es_console(std::string_view text);

struct EsVerdict {
  std::string label;  // "METHOD target": the endpoint, "index" or "/"
  bool write = false;
  std::optional<std::string> reason;  // present exactly on writes
  bool operator==(const EsVerdict&) const = default;
};

// A path that could be read as another one writes, whatever its method;
// otherwise GET and HEAD read, POST to one of the read endpoints reads, and
// everything else writes. Only the first segment beginning with "_" counts.
EsVerdict classify_es_request(const EsRequest& request);

// True when the path before its "?" holds a dot segment ("." or "..", also
// with a ";" parameter), a "/" or a backslash produced by percent-decoding (at any
// depth of encoding), a backslash, a "#", an empty segment ("//"), or a
// segment whose decoded bytes are not UTF-8. A single trailing "/" is not an
// empty segment.
bool es_path_is_ambiguous(std::string_view path);

// The non-empty "/"-separated pieces of the path before its "?".
std::vector<std::string_view> es_path_segments(std::string_view path);
// The length of the path before its first "?".
std::size_t path_before_query(std::string_view path);
// The first segment beginning with "_".
std::optional<std::string_view> es_endpoint(std::string_view path);
// The first segment, when it does not begin with "_".
std::optional<std::string_view> es_index_segment(std::string_view path);

// Lines of an NDJSON body that are action lines: strict JSON objects with
// exactly one key, one of index, create, update, delete.
std::size_t count_bulk_actions(std::string_view ndjson);

}  // namespace rz
