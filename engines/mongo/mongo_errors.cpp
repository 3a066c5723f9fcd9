/*
 * Turns driver failures, and the write errors inside successful replies, into EngineError values.
 * mongo_failure copies a driver error and the reply's codeName into plain data, and mongo_error
 * picks the kind of error from the driver's domain first and the server's code second.
 * Server-selection failures go through condense_selection_report and socket failures through
 * socket_text, so their messages are rewritten on the way. mongo_write_error is a separate entry
 * for commands that the driver reported as successful.
 */
#include "engines/mongo/mongo_errors.h"

#include <mongoc/mongoc.h>

#include <vector>

#include "base/text.h"

namespace rz {

namespace {

constexpr std::int32_t kUnauthorized = 13;
constexpr std::int32_t kAuthenticationFailed = 18;
constexpr std::int32_t kMaxTimeMsExpired = 50;

// None covers three cases alike: no document, no such key, or a value that is not a string. The
// length comes from BSON, so a string holding a zero byte is copied whole.
std::optional<std::string> utf8_field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return std::nullopt;
  }
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// The driver puts the command it was sending in front of a socket failure
// ("Failed to send "find" command with database "db": ..."); what people
// need is the socket's own part.
std::string socket_text(std::string_view message) {
  constexpr std::string_view kSend = "Failed to send \"";
  // `Failed to send "find" command with database "db": connection closed` becomes `connection
  // closed`. The first quote followed by a colon and a space ends the prefix, and 3 is the length
  // of that separator.
  if (message.starts_with(kSend)) {
    const auto colon = message.find("\": ");
    if (colon != std::string_view::npos) return std::string(message.substr(colon + 3));
  }
  return std::string(message);
}

}  // namespace

MongoFailure mongo_failure(const bson_error_t& error, const bson_t* reply) {
  MongoFailure f;
  f.domain = error.domain;
  f.code = error.code;
  f.message = error.message;
  f.code_name = utf8_field(reply, "codeName");
  return f;
}

EngineError mongo_error(const MongoFailure& f) {
  switch (f.domain) {
    case MONGOC_ERROR_CLIENT:
      if (f.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) return EngineError::auth(f.message);
      break;
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN: {
      // The server's codes have their meaning only in these domains, so the numeric checks stay
      // inside this case; elsewhere the same number would be a driver code.
      const auto code = static_cast<std::int32_t>(f.code);
      if (code == kUnauthorized || code == kAuthenticationFailed) {
        return EngineError::auth(f.message);
      }
      if (code == kMaxTimeMsExpired) return EngineError::timeout();
      // A reply without a codeName still gives a usable suffix, such as `(code 11000)`.
      const std::string name =
          f.code_name && !f.code_name->empty() ? *f.code_name : "code " + std::to_string(code);
      return EngineError::query(f.message + " (" + name + ")");
    }
    case MONGOC_ERROR_STREAM:
      return EngineError::connect(socket_text(f.message));
    case MONGOC_ERROR_SERVER_SELECTION:
      return EngineError::connect(condense_selection_report(
          f.message, f.set_name ? std::optional<std::string_view>(*f.set_name) : std::nullopt));
    default:
      break;
  }
  return EngineError::query(f.message);
}

EngineError mongo_error(const bson_error_t& error, const bson_t* reply,
                        std::optional<std::string> set_name) {
  auto f = mongo_failure(error, reply);
  f.set_name = std::move(set_name);
  return mongo_error(f);
}

std::string condense_selection_report(std::string_view report,
                                      std::optional<std::string_view> set_name) {
  // Each server the driver tried is one bracketed "[cause calling hello on
  // 'address']" (the cause may itself hold brackets).
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while ((pos = report.find('[', pos)) != std::string_view::npos) {
    std::size_t depth = 0;
    std::size_t end = pos;
    for (; end < report.size(); ++end) {
      if (report[end] == '[') ++depth;
      // Counting the depth keeps a cause such as `[a [b] c calling hello on 'h:1']` in one piece.
      // The scan starts on an opening bracket, so depth is at least 1 before the first decrement.
      if (report[end] == ']' && --depth == 0) break;
    }
    // A bracket that is not closed ends the search; the pieces found before it are kept.
    if (end >= report.size()) break;
    const std::string_view inner = report.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    constexpr std::string_view kOn = " on '";
    // The last match is taken, since the cause in front may contain the same words.
    const auto on = inner.rfind(kOn);
    if (on == std::string_view::npos || !inner.ends_with('\'')) {
      // Our transport's own failures already read "address: cause".
      if (const auto piece = trim_ascii(inner); !piece.empty()) pieces.emplace_back(piece);
      continue;
    }
    const std::string_view address =
        trim_ascii(inner.substr(on + kOn.size(), inner.size() - on - kOn.size() - 1));
    std::string_view cause = inner.substr(0, on);
    // `connection refused calling hello on 'db1:27017'` gives `db1:27017: connection refused`;
    // with nothing in front of `calling` only the address remains.
    if (cause.starts_with("calling ")) {
      cause = {};
    } else if (const auto calling = cause.rfind(" calling "); calling != std::string_view::npos) {
      cause = cause.substr(0, calling);
    }
    cause = trim_ascii(cause);
    pieces.push_back(cause.empty() ? std::string(address)
                                   : std::string(address) + ": " + std::string(cause));
  }
  if (pieces.empty()) return std::string(report);
  std::string text = "Server selection timeout \u2014 ";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += "; ";
    text += pieces[i];
  }
  if (set_name) {
    const auto name = trim_ascii(*set_name);
    if (!name.empty() && name != "None") {
      text += " (replica set " + std::string(name) + ")";
    }
  }
  return text;
}

std::optional<EngineError> mongo_write_error(const bson_t& reply) {
  bson_iter_t it;
  // Write errors come before the write-concern error, and an empty array falls through to it.
  if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_t first;
    if (bson_iter_recurse(&it, &first) && bson_iter_next(&first) &&
        BSON_ITER_HOLDS_DOCUMENT(&first)) {
      std::string message = "write error";
      std::int32_t code = 0;
      bson_iter_t field;
      if (bson_iter_recurse(&first, &field)) {
        while (bson_iter_next(&field)) {
          const std::string_view key = bson_iter_key(&field);
          if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&field, &len);
            message.assign(s, len);
          } else if (key == "code" && BSON_ITER_HOLDS_INT32(&field)) {
            code = bson_iter_int32(&field);
          }
        }
      }
      return EngineError::query(message + " (code " + std::to_string(code) + ")");
    }
  }
  if (bson_iter_init_find(&it, &reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t doc;
    // bson_init_static only views the bytes inside `reply`, so there is nothing to destroy.
    if (bson_init_static(&doc, data, len)) {
      if (auto m = utf8_field(&doc, "errmsg")) return EngineError::query(*m);
    }
    return EngineError::query("write concern error");
  }
  return std::nullopt;
}

}  // namespace rz
