// What the two dialects' readings of an agent's read share inside this
// folder: row readers for catalog answers and the MySQL reading's entry
// points, which agent_read.cpp dispatches to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/sql/agent_read.h"
#include "engines/sql/pg_tree.h"

namespace rz::sql::detail {

void add_unique(std::vector<FunctionCall>& calls, FunctionCall call);
// A catalog row's text member ("" when absent or not text) and its truth.
std::string text_of(const Json& row, const char* key);
bool true_of(const Json& row, const char* key);

// MySQL: a reading's calls and relations carry their schema as the text
// writes it (empty: the reader's own), and its catalog rows are of four
// kinds (d, r, p, v; see agent_read_mysql.cpp). A round's follow-up names
// the objects of schemas not yet asked about, and each schema asked so far
// as a relation with an empty name, so that the next round asks again.
AgentReading mysql_read_for_agent(std::string_view text);
std::string mysql_catalog_query(const AgentReading& reading);
bool mysql_view_listing(std::string_view query);
std::optional<std::string> mysql_judge(const AgentReading& reading, const std::vector<Json>& rows,
                                       AgentReading* follow_up);
bool mysql_changes_reading_mode(std::string_view statement);

// PostgreSQL (pg_qualify.cpp): the relations `stmt` (a statement node's
// fields, of the text `text`) names without a schema that reach no WITH
// query, and the places where the server looks a function, type or
// operator up by name (AgentReading::sites), into `out`.
void pg_gather_sites(const PgNode& stmt, std::string_view text, AgentReading& out);

}  // namespace rz::sql::detail
