// How failures of the MongoDB driver reach people: one EngineError per
// driver error, sorted into sign-in refusals, time limits, unreachable
// servers and ordinary command failures, and the write errors that a
// successful command reply can still carry.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engines/errors.h"

namespace rz {

// A driver error in plain data: the driver's domain and code, its message,
// and what the server's reply adds (the code name), so that the sorting
// below can be tested without a driver.
struct MongoFailure {
  std::uint32_t domain = 0;
  std::uint32_t code = 0;
  std::string message;
  std::optional<std::string> code_name;
  // The replica set the client was told to find, for the selection text.
  std::optional<std::string> set_name;
};

// `reply` may be null; its "codeName" names a server error's code.
MongoFailure mongo_failure(const bson_error_t& error, const bson_t* reply);

// Sign-in refusals (and server codes 13, 18) are Auth, code 50 Timeout,
// other server errors Query "{message} ({codeName})", socket failures
// Connect with the socket's own text, failed server selection Connect with
// the condensed text, anything else Query with the driver's text.
EngineError mongo_error(const MongoFailure& failure);
EngineError mongo_error(const bson_error_t& error, const bson_t* reply = nullptr,
                        std::optional<std::string> set_name = std::nullopt);

// The driver's server-selection report ("No suitable servers found ...:
// [cause calling hello on 'host:port'] ...") cut to one piece per server:
// "Server selection timeout — host:port: cause; other:port" (a piece our
// transport wrote, "host:port: cause" already, is kept whole), with
// " (replica set NAME)" when a set name is given (never "None"). A report
// that names no server is answered unchanged.
std::string condense_selection_report(std::string_view report,
                                      std::optional<std::string_view> set_name);

// The first write error, else the write-concern error, of a reply that
// reported success at the command level; none when it carries neither.
std::optional<EngineError> mongo_write_error(const bson_t& reply);

}  // namespace rz
