// Reading console text into requests, and classifying them.
#include "engines/elastic/es_console.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "engines/mongo/relaxed.h"
#include "engines/relaxed_json.h"
#include "engines/sql/read_counts.h"

namespace rz {

namespace {

// Splits console text into requests and decides for each whether it counts as a write.
// parse_es_console walks the lines and holds at most one open request, whose scan tells whether
// the next line still belongs to a string. A new request line or the end of the text closes it,
// and build_es_request then reads the collected lines as one JSON value or as NDJSON.
// classify_es_request looks at method and path alone, through the path helpers, which leave out
// the query string.
constexpr std::array<std::string_view, 6> kMethods = {"GET",    "POST", "PUT",
                                                      "DELETE", "HEAD", "PATCH"};

// Consulted for POST alone, and matched whole against the path's first segment that starts with an
// underscore. An endpoint added here stops being reported as a write.
constexpr std::array<std::string_view, 21> kReadEndpoints = {
    "_search",      "_count",        "_msearch",    "_field_caps", "_validate",  "_explain",
    "_termvectors", "_mtermvectors", "_mget",       "_analyze",    "_sql",       "_async_search",
    "_pit",         "_knn_search",   "_terms_enum", "_eql",        "_rank_eval", "_render",
    "_cat",         "_query",        "_resolve"};

// Byte position of the first Unicode white space character, or npos.
std::size_t find_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (step.valid && is_unicode_space(step.code_point)) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

struct RequestLine {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // the same-line body, trimmed
};

// Expects a trimmed line, since a leading space would give an empty method. The line `get _search
// {"size":1}` gives GET, "/_search" and the body; a bare "GET" or an unknown first word gives
// none, and the caller treats the line as ordinary text.
std::optional<RequestLine> request_line(std::string_view trimmed) {
  const auto gap = find_space(trimmed);
  if (gap == std::string_view::npos) return std::nullopt;
  std::string method = to_ascii_upper(trimmed.substr(0, gap));
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return std::nullopt;
  const auto rest = trim_space(trimmed.substr(gap));
  if (rest.empty()) return std::nullopt;
  const auto end = find_space(rest);
  std::string path(rest.substr(0, end));
  std::optional<std::string> body;
  if (end != std::string_view::npos) {
    const auto after = trim_space(rest.substr(end));
    if (!after.empty()) {
      // Whatever follows the path must open a JSON object or array. This keeps a sentence that
      // begins with a method word, such as "get the total", from being taken for a request.
      if (after.front() != '{' && after.front() != '[') return std::nullopt;
      body = std::string(after);
    }
  }
  if (!path.starts_with("/")) path.insert(path.begin(), '/');
  return RequestLine{std::move(method), std::move(path), std::move(body)};
}

// Where a body stands after the text scanned so far: inside a string
// literal of which quote, or a block comment. Tracks only what decides
// whether the next line begins inside a literal; values themselves are
// read later by the JSON readers.
class LiteralScan {
 public:
  bool in_string() const { return state_ != State::Code && state_ != State::Block; }

  // The state carries over from line to line, so lines must be fed in order and each exactly once.
  // The line feed itself isn't fed: a backslash at the end of a line escapes nothing on the next.
  void feed_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      switch (state_) {
        case State::Code:
          // Must come before the test for a single quote mark, or the three marks would read as an
          // empty string followed by the start of another.
          if (c == '"' && line.substr(i, 3) == "\"\"\"") {
            state_ = State::Triple;
            i += 2;
          } else if (c == '"') {
            state_ = State::Double;
          } else if (c == '\'') {
            state_ = State::Single;
          } else if (c == '`') {
            state_ = State::Backtick;
          } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
            return;  // a line comment ends with the line
          } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            state_ = State::Block;
            ++i;
          }
          break;
        case State::Block:
          if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
            state_ = State::Code;
            ++i;
          }
          break;
        // A backslash has no meaning inside triple quotes; the next three quote marks end the
        // literal.
        case State::Triple:
          if (line.substr(i, 3) == "\"\"\"") {
            state_ = State::Code;
            i += 2;
          }
          break;
        default:
          if (c == '\\') {
            // Skipping the next character keeps an escaped quote from closing the string: in
            // "a\"b" the second mark is passed over and the third closes it.
            ++i;  // the escaped character, whatever it is
          } else if (c == quote()) {
            state_ = State::Code;
          }
      }
    }
  }

 private:
  enum class State { Code, Double, Single, Backtick, Triple, Block };
  // Meaningful only in the three single-mark string states, which are those that reach the default
  // branch of feed_line.
  char quote() const {
    return state_ == State::Double ? '"' : state_ == State::Single ? '\'' : '`';
  }
  State state_ = State::Code;
};

struct Open {
  std::string method;
  std::string path;
  std::vector<std::string> lines;
  LiteralScan scan;

  void add(std::string line) {
    // The scan reads the line before the move empties it, and adding lines through here keeps scan
    // and lines in step.
    scan.feed_line(line);
    lines.push_back(std::move(line));
  }
};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// One body value: strict JSON, or else relaxed JSON turned strict. Only the
// relaxed side's error is kept, its position counted within `text`.
EngineResult<Json> read_body_value(std::string_view text) {
  if (auto v = parse_json(text)) return std::move(*v);
  auto relaxed = parse_relaxed(text);
  if (!relaxed) return std::unexpected(std::move(relaxed.error()));
  return relaxed_to_json(*relaxed);
}

// Compares whole segments, so "/logs/_bulk?refresh=true" matches and "/logs/_bulk_x" doesn't.
bool is_ndjson_path(std::string_view path) {
  for (auto seg : es_path_segments(path)) {
    if (seg == "_bulk" || seg == "_msearch") return true;
  }
  return false;
}

EngineResult<EsRequest> build_es_request(Open open) {
  EsRequest r;
  r.method = std::move(open.method);
  r.path = std::move(open.path);
  // The text shows the request as typed: method and path, then the trimmed original body. The body
  // that is sent is the normalised JSON, so the two can differ in form.
  r.text = r.method + " " + r.path;
  const std::string joined = join_lines(open.lines);
  const auto body = trim_space(joined);
  if (body.empty()) return r;
  auto fail = [&](const EngineError& e) {
    return engine_fail(EngineError::parse(r.method + " " + r.path + ": " + e.fmt()));
  };
  if (is_ndjson_path(r.path)) {
    // Each line must hold one complete value here, because NDJSON gives line feeds a meaning.
    // Values are written back compactly, blank lines are dropped, and the last line gets its line
    // feed too, as EsBody asks of its callers.
    std::string nd;
    std::string_view rest = body;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto line = trim_space(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      auto v = read_body_value(line);
      if (!v) return fail(v.error());
      nd += to_text(*v);
      nd += '\n';
    }
    r.body = EsBody::of_ndjson(std::move(nd));
  } else {
    auto v = read_body_value(body);
    if (!v) return fail(v.error());
    r.body = EsBody::of_json(std::move(*v));
  }
  r.text += '\n';
  r.text += body;
  return r;
}

}  // namespace

EngineResult<std::vector<EsRequest>> parse_es_console(std::string_view text) {
  sql::counted::once(sql::counted::elastic);
  std::vector<EsRequest> out;
  std::optional<Open> open;
  auto finish = [&]() -> EngineResult<void> {
    if (!open) return {};
    auto r = build_es_request(std::move(*open));
    // Moving out of the optional doesn't empty it, so without the reset the next call of finish
    // would build the same request again from moved-from parts.
    open.reset();
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  };

  std::string_view rest = text;
  bool more = !rest.empty();
  while (more) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    more = nl != std::string_view::npos;
    rest = more ? rest.substr(nl + 1) : std::string_view();
    // Text with CRLF line ends gives the same lines as text with plain line feeds.
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Inside a string literal the line is the string's text.
    if (open && open->scan.in_string()) {
      // Taken untrimmed and before any other test, so a line such as "GET /x" or "# note" inside a
      // triple-quoted script stays part of the script.
      open->add(std::string(line));
      continue;
    }
    const auto trimmed = trim_space(line);
    if (auto req = request_line(trimmed)) {
      // The previous request is closed before the new one replaces it. An error in any request
      // ends the parse, and the requests read so far aren't returned.
      if (auto done = finish(); !done) return std::unexpected(done.error());
      open = Open{std::move(req->method), std::move(req->path), {}, {}};
      if (req->body) open->add(std::move(*req->body));
      continue;
    }
    if (trimmed.empty()) {
      if (open) open->add(std::string(line));
    } else if (trimmed.starts_with("#")) {
      // a comment line, also inside a body
    } else if (trimmed.starts_with("//")) {
      // A "//" line before the body's first line is dropped; a later one goes into the body, where
      // the relaxed reader meets it.
      if (open && !open->lines.empty()) open->add(std::string(line));
    } else if (open) {
      open->add(std::string(line));
    } else {
      // Reached when text such as {"size":1} stands before the first request line and has no
      // request to belong to.
      return engine_fail(
          EngineError::parse("expected `METHOD /path`, found " + quoted_form(trimmed)));
    }
  }
  if (auto done = finish(); !done) return std::unexpected(done.error());
  return out;
}

std::size_t path_before_query(std::string_view path) {
  const auto q = path.find('?');
  return q == std::string_view::npos ? path.size() : q;
}

// The segments are views into the caller's path, which must outlive them. Empty segments vanish:
// "/logs//_search/" gives "logs" and "_search", which is why es_path_is_ambiguous looks for "//"
// itself.
std::vector<std::string_view> es_path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view p = path.substr(0, path_before_query(path));
  while (!p.empty()) {
    const auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string_view> es_endpoint(std::string_view path) {
  for (auto seg : es_path_segments(path)) {
    if (seg.starts_with("_")) return seg;
  }
  return std::nullopt;
}

std::optional<std::string_view> es_index_segment(std::string_view path) {
  const auto segs = es_path_segments(path);
  if (segs.empty() || segs.front().starts_with("_")) return std::nullopt;
  return segs.front();
}

namespace {

// One round of percent-decoding; a "%" without two hexadecimal digits stays.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
        hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A segment that a decoder, once or several times over, could turn into a
// dot segment or a separator.
bool ambiguous_segment(std::string_view raw) {
  constexpr int kRounds = 4;
  std::string decoded(raw);
  // Checks the segment, decodes once and checks again. "%252e%252e" turns into "%2e%2e", then into
  // "..", and is caught in the third pass. The loop ends early when no "%" is left or when
  // decoding changes nothing, as with "50%".
  for (int round = 0;; ++round) {
    // The caller has already split at slashes, so one found here came out of an encoding such as
    // "%2F".
    if (decoded.find_first_of("/\\#") != std::string::npos) return true;
    // Some servers cut path parameters off at the semicolon, so "..;x" is judged as "..".
    const std::string_view bare = std::string_view(decoded).substr(0, decoded.find(';'));
    if (bare == "." || bare == "..") return true;
    if (decoded.find('%') == std::string::npos) break;
    std::string next = percent_decoded(decoded);
    if (next == decoded) break;
    if (round == kRounds) return true;  // still unfolding: no telling what it ends as
    decoded = std::move(next);
  }
  return !is_valid_utf8(decoded);
}

}  // namespace

bool es_path_is_ambiguous(std::string_view path) {
  std::string_view p = path.substr(0, path_before_query(path));
  // Tested before the outer slashes are trimmed, so an empty segment at either end counts too. A
  // single leading or trailing slash is fine, and "/" alone isn't ambiguous.
  if (p.find("//") != std::string_view::npos) return true;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  while (!p.empty()) {
    const auto slash = p.find('/');
    if (ambiguous_segment(p.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return false;
}

EsVerdict classify_es_request(const EsRequest& request) {
  std::string target;
  if (auto e = es_endpoint(request.path)) {
    target = *e;
  } else if (es_index_segment(request.path)) {
    target = "index";
  } else {
    target = "/";
  }
  EsVerdict v;
  v.label = request.method + " " + target;
  // Comes before the method test, so even a GET counts as a write when its path could be read in
  // more than one way.
  if (es_path_is_ambiguous(request.path)) {
    v.write = true;
    v.reason = request.method + " " +
               std::string(request.path.substr(0, path_before_query(request.path))) +
               ": a path with dot segments, encoded separators or empty segments may reach "
               "another endpoint";
    return v;
  }
  if (request.method == "HEAD" || request.method == "GET") return v;
  if (request.method == "POST") {
    if (std::find(kReadEndpoints.begin(), kReadEndpoints.end(), target) != kReadEndpoints.end()) {
      return v;
    }
    if (target == "_mapping") {
      v.write = true;
      v.reason = "POST _mapping updates the mapping";
      return v;
    }
  }
  // Writing is the default: PUT, DELETE and PATCH end here whatever the endpoint, as does a POST
  // to an endpoint missing from the read list, such as "/logs/_doc".
  v.write = true;
  v.reason = v.label + " writes";
  return v;
}

std::size_t count_bulk_actions(std::string_view ndjson) {
  std::size_t n = 0;
  while (!ndjson.empty()) {
    const auto nl = ndjson.find('\n');
    const auto line = ndjson.substr(0, nl);
    ndjson = nl == std::string_view::npos ? std::string_view() : ndjson.substr(nl + 1);
    auto v = parse_json(line);
    // An action line is an object with exactly one member, named after the action. {"index":{}}
    // counts; a document line such as {"a":1,"b":2} and lines that don't parse are passed over.
    if (!v || !v->is_object() || v->size() != 1) continue;
    const auto& key = v->begin().key();
    if (key == "index" || key == "create" || key == "update" || key == "delete") ++n;
  }
  return n;
}

}  // namespace rz
