// tlm: Rozuzover's command line. It reaches the databases of a workspace
// through the program's own MCP server, with the address and token that
// Rozuzover's set-up wrote into the profile file. Exit status: 0 done, 1
// the call failed (the server's or the tool's message on standard error),
// 2 the command line was wrong.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/tool_names.h"
#include "tlm/mcp_client.h"
#include "tlm/profile.h"

namespace {

using rz::Json;
namespace tlm = rz::tlm;
namespace tool_name = rz::tool_name;

// Goes to standard output for --help, and to standard error below the message when the command
// line is wrong. The text is kept by hand, so an option added to parse_args has to be added here
// as well.
constexpr const char* kUsage =
    R"(usage: tlm [--space NAME] [--profile FILE] [--json] COMMAND ...

Commands:
  ls [ENVIRONMENT]                      the connections (of one environment)
  describe CONN [-d DB] [OBJECT]        the tables, collections, ... or one object's structure
  query CONN [-d DB] [-n ROWS] [--raw] [--csv] [STATEMENT | -]
                                        run a read-only statement (from standard input with -)
  propose CONN [-d DB] -m EXPLANATION [STATEMENT | -]
                                        put a statement into the user's editor as a proposal
  viz [-c CONN] [-d DB] [SPEC | -]      draw a chart widget from a JSON spec (file, text or -)
  spaces                                the workspaces set up in the profile file

CONN is a connection id, ENVIRONMENT/NAME or a unique connection name (see `tlm ls`).
--space picks a workspace of the profile file (default: the one set up last);
--json prints the tool's answer as JSON.
)";

// The error type for a wrong command line. Callers pass its text to usage(), which gives exit
// status 2, while plain string errors go to failure() and give 1.
struct Usage {
  std::string text;
};

// One flat set for all commands. parse_args doesn't check that an option suits the command; run
// and show read the ones they need, so `tlm ls --csv` is accepted and the flag has no effect.
struct Options {
  std::optional<std::string> space;
  std::optional<std::string> profile;
  bool json = false;
  std::string command;
  std::vector<std::string> positional;
  // The optionals keep "not given" apart from "given but empty". The limit stays text here, and
  // run checks it before turning it into a number.
  std::optional<std::string> database, explanation, connection, limit;
  bool raw = false, csv = false, help = false, version = false;
};

// Options may stand anywhere after the command; "--" ends them.
std::expected<Options, Usage> parse_args(int argc, char** argv) {
  Options o;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own i past it, so the value isn't parsed again
    // as an option or word. It is taken whatever it looks like: `-m --raw` gives the explanation
    // "--raw".
    auto value = [&](const char* name) -> std::expected<std::string, Usage> {
      if (i + 1 >= argc) return std::unexpected(Usage{std::string(name) + " needs a value"});
      return std::string(argv[++i]);
    };
    // Stays null for plain flags; an option with a value points it at its field, so the
    // missing-value check below is written once.
    std::optional<std::string>* slot = nullptr;
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    // The size test lets a lone "-" through as a word, which later means standard input. After
    // "--" this branch is skipped, so a statement may hold words that begin with a dash.
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "-h" || a == "--help") {
        o.help = true;
      } else if (a == "--version") {
        o.version = true;
      } else if (a == "--json") {
        o.json = true;
      } else if (a == "--raw") {
        o.raw = true;
      } else if (a == "--csv") {
        o.csv = true;
      } else if (a == "--space") {
        slot = &o.space;
      } else if (a == "--profile") {
        slot = &o.profile;
      } else if (a == "-d" || a == "--database") {
        slot = &o.database;
      } else if (a == "-m" || a == "--explanation") {
        slot = &o.explanation;
      } else if (a == "-c" || a == "--connection") {
        slot = &o.connection;
      } else if (a == "-n" || a == "--limit") {
        slot = &o.limit;
      } else {
        // Names are matched whole, so joined forms such as "--space=NAME" or "-n5" end here too.
        return std::unexpected(Usage{"unknown option " + a});
      }
      if (slot) {
        auto v = value(a.c_str());
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
      }
      continue;
    }
    // The first word that is not an option is the command. `--json query db1 -n 5 SELECT 1` gives
    // the command "query", the limit "5" and the words "db1", "SELECT", "1".
    if (o.command.empty()) {
      o.command = std::move(a);
    } else {
      o.positional.push_back(std::move(a));
    }
  }
  return o;
}

std::string read_stdin() {
  std::stringstream s;
  // Reads to the end of input. Empty input sets the fail bit on s, but str() still returns an
  // empty string, which the callers then reject.
  s << std::cin.rdbuf();
  return s.str();
}

// The statement from the words after CONN, or standard input for "-" or
// for none when input is not a terminal.
std::expected<std::string, Usage> statement_from(const std::vector<std::string>& words) {
  std::string text;
  if (words.empty() || (words.size() == 1 && words[0] == "-")) {
    // Without this check a forgotten statement would leave the program waiting silently at the
    // keyboard. An explicit "-" still reads from a terminal.
    if (words.empty() && ::isatty(STDIN_FILENO)) return std::unexpected(Usage{"no statement"});
    text = read_stdin();
  } else {
    // Joins an unquoted statement with single spaces: "SELECT", "1" becomes "SELECT 1". Spacing
    // inside one quoted argument is kept.
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  }
  // Trimming serves only this test; the statement is returned with its outer white space.
  if (rz::trim_space(text).empty()) return std::unexpected(Usage{"the statement is empty"});
  return text;
}

// Text for people: strings lose their JSON quotes and null reads NULL. csv_field has its own rule
// for null.
std::string cell_text(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "NULL";
  return rz::to_text(cell);
}

// Columns on a terminal: East Asian wide characters take two.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // An invalid sequence counts as one column, like the "?" put in its place. The loop ends only
    // because each step's length moves i forward.
    const rz::Utf8Step step = rz::decode_utf8(text, i);
    i += step.length;
    const char32_t c = step.valid ? step.code_point : U'?';
    // For example, U+8868 lies in the second range and takes two columns, so that character
    // followed by "a" has width 3.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    n += wide ? 2 : 1;
  }
  return n;
}

// Cells on one line each: line breaks and tabs shown as escapes.
std::string one_line(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its widest cell, header included, so all rows must be known before
  // the first line is printed.
  std::vector<std::size_t> widths(header.size(), 0);
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = width(header[c]);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], width(r[c]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // The width is at least that of the cell, so the unsigned subtraction can't wrap. A 2-column
      // cell in a 6-column field gets 6 - 2 + 2 = 6 spaces. The last cell gets none, which avoids
      // trailing blanks.
      if (c + 1 < cells.size()) out += std::string(widths[c] - width(cells[c]) + 2, ' ');
    }
    std::cout << out << '\n';
  };
  line(header);
  for (const auto& r : rows) line(r);
}

// Null becomes an empty field, not the word NULL. Quotes are added only around a comma, quote or
// line break, and inner quotes are doubled: a,"b" becomes "a,""b""".
std::string csv_field(const Json& cell) {
  if (cell.is_null()) return "";
  std::string t = cell.is_string() ? cell.get<std::string>() : rz::to_text(cell);
  if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string out = "\"";
  for (char c : t) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Columns, docs and text are tested separately, so one result may print several of them. With csv,
// a result that has columns prints its rows and nothing else.
void print_result(const Json& r, bool csv) {
  if (r.contains("columns") && r["columns"].is_array()) {
    std::vector<std::string> header;
    for (const auto& c : r["columns"]) header.push_back(cell_text(c));
    const Json rows = r.value("rows", Json::array());
    if (csv) {
      std::string head;
      for (const auto& c : r["columns"]) head += (head.empty() ? "" : ",") + csv_field(c);
      std::cout << head << "\r\n";
      for (const auto& row : rows) {
        std::string line;
        // A flag rather than a test for an empty line, because the first field may itself be
        // empty: the row [null, 1] must give ",1".
        bool first = true;
        for (const auto& cell : row) {
          line += (first ? "" : ",") + csv_field(cell);
          first = false;
        }
        std::cout << line << "\r\n";
      }
      return;
    }
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows) {
      std::vector<std::string> line;
      for (const auto& cell : row) line.push_back(one_line(cell_text(cell)));
      cells.push_back(std::move(line));
    }
    print_table(header, cells);
  }
  if (r.contains("docs") && r["docs"].is_array()) {
    for (const auto& d : r["docs"]) std::cout << rz::to_text(d) << '\n';
  }
  if (r.contains("text") && r["text"].is_string())
    std::cout << r["text"].get<std::string>() << '\n';
}

// Returns the exit status, so that a caller can report and leave in one statement.
int failure(const std::string& text) {
  std::cerr << "tlm: " << text << '\n';
  return 1;
}

int usage(const std::string& text) {
  std::cerr << "tlm: " << text << "\n\n" << kUsage;
  return 2;
}

// Prints a tool's answer; its failure goes to standard error.
int show(const tlm::ToolAnswer& a, const std::string& tool, const Options& o) {
  if (a.is_error) {
    // A structured error with a message is preferred, printed as "message (code)" when it has a
    // code; otherwise the answer's plain text is used.
    const Json& e = a.structured.is_object() ? a.structured.value("error", Json()) : Json();
    if (e.is_object() && e.contains("message")) {
      return failure(cell_text(e["message"]) +
                     (e.contains("code") ? " (" + cell_text(e["code"]) + ")" : ""));
    }
    return failure(a.text);
  }
  const Json& s = a.structured;
  if (o.json || !s.is_object()) {
    // Reached for --json and for answers without a structured object; when there is no structured
    // part at all, the plain text is printed even under --json. The replace handler substitutes
    // invalid UTF-8, where the default one would throw.
    std::cout << (s.is_null() ? a.text : s.dump(2, ' ', false, Json::error_handler_t::replace))
              << '\n';
    return 0;
  }
  if (tool == tool_name::list_connections && s.contains("connections")) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : s["connections"]) {
      // A missing database shows as a blank cell, while the other missing members show as NULL.
      rows.push_back({cell_text(c.value("ref", Json())), cell_text(c.value("engine", Json())),
                      cell_text(c.value("database", Json(""))), cell_text(c.value("id", Json()))});
    }
    print_table({"CONNECTION", "ENGINE", "DATABASE", "ID"}, rows);
    return 0;
  }
  if (tool == tool_name::query && s.contains("results")) {
    for (const auto& r : s["results"]) print_result(r, o.csv);
    // The summary goes to standard error so that redirected output holds only the results.
    if (s.contains("summary") && !o.csv) std::cerr << cell_text(s["summary"]) << '\n';
    return 0;
  }
  // Answers with no layout of their own, such as describe's, and those lacking the expected member
  // are printed as indented JSON.
  std::cout << s.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  return 0;
}

// Works from the profile file alone and never contacts a server, so it also helps when the server
// is not running.
int list_spaces(const Options& o) {
  auto path =
      o.profile ? std::optional<std::filesystem::path>(*o.profile) : tlm::default_profile_path();
  if (!path) return failure("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto file = rz::parse_json(text.str());
  // Reading through rdbuf() leaves the state of `in` alone, so !in means the file didn't open.
  // Text that is not a JSON object gives the same message.
  if (!in || !file || !file->is_object()) return failure("no profile at " + path->string());
  const Json profiles = file->value("profiles", Json::object());
  if (o.json) {
    // The tokens stay in the file.
    Json shown = Json::object();
    for (auto& [key, value] : profiles.items()) {
      Json v = value;
      if (v.is_object()) v.erase("token");
      shown[key] = v;
    }
    std::cout << Json{{"default", file->value("space", Json())}, {"profiles", shown}}.dump(2)
              << '\n';
    return 0;
  }
  const std::string dflt = file->value("space", std::string());
  std::vector<std::vector<std::string>> rows;
  for (auto& [key, value] : profiles.items()) {
    // The star marks the default workspace; the two blanks on other rows and in the header keep
    // the names aligned.
    rows.push_back({(key == dflt ? "* " : "  ") + key, cell_text(value.value("name", Json())),
                    cell_text(value.value("url", Json()))});
  }
  print_table({"  SPACE", "WORKSPACE", "ADDRESS"}, rows);
  return 0;
}

// Turns the command into a tool name and its arguments, then loads the profile, connects and calls
// the tool. The command line is checked first, so a wrong one gives status 2 without touching the
// profile or the server.
int run(const Options& o) {
  if (o.command == "spaces") return list_spaces(o);

  std::string tool;
  Json args = Json::object();
  const auto& p = o.positional;
  // Returns nothing on success, having stored the connection in args. The p.begin() + 1 below
  // relies on this check, since it needs at least one word.
  auto need_conn = [&]() -> std::optional<Usage> {
    if (p.empty()) return Usage{o.command + " needs a connection (see `tlm ls`)"};
    args["connection"] = p[0];
    return std::nullopt;
  };
  if (o.command == "ls") {
    tool = tool_name::list_connections;
    if (p.size() > 1) return usage("ls takes at most one environment");
    if (!p.empty()) args["environment"] = p[0];
  } else if (o.command == "describe") {
    tool = tool_name::describe;
    if (auto u = need_conn()) return usage(u->text);
    if (p.size() > 2) return usage("describe takes one object");
    if (p.size() == 2) args["object"] = p[1];
  } else if (o.command == "query" || o.command == "propose") {
    tool = o.command == "query" ? tool_name::query : tool_name::propose_query;
    if (auto u = need_conn()) return usage(u->text);
    auto statement = statement_from(std::vector<std::string>(p.begin() + 1, p.end()));
    if (!statement) return usage(statement.error().text);
    args["statement"] = *statement;
    if (o.command == "propose") {
      if (!o.explanation) return usage("propose needs -m EXPLANATION");
      args["explanation"] = *o.explanation;
    } else {
      if (o.limit) {
        // Digits only, and at most nine, so the largest value is 999999999 and stoull can neither
        // throw nor overflow. Signs are refused; 0 is passed on.
        if (o.limit->empty() || o.limit->size() > 9 ||
            o.limit->find_first_not_of("0123456789") != std::string::npos)
          return usage("-n needs a number of rows");
        args["limit"] = std::stoull(*o.limit);
      }
      if (o.raw) args["raw"] = true;
    }
  } else if (o.command == "viz") {
    tool = tool_name::visualize;
    if (p.size() > 1) return usage("viz takes one spec");
    std::string text;
    // Text that starts with a brace is the spec itself, and other text is a file name, so a file
    // whose name starts with a brace needs a path such as ./ before it.
    if (p.empty() || p[0] == "-") {
      text = read_stdin();
    } else if (rz::trim_space(p[0]).starts_with("{")) {
      text = p[0];
    } else {
      std::ifstream in(p[0], std::ios::binary);
      if (!in) return failure("can't read " + p[0]);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    auto spec = rz::parse_json(text);
    if (!spec || !spec->is_object()) return usage("the chart spec must be one JSON object");
    // The spec becomes the whole argument object, so -c here and -d below replace members of the
    // same name in it.
    args = std::move(*spec);
    if (o.connection) args["connection"] = *o.connection;
  } else {
    return usage(o.command.empty() ? "no command" : "unknown command " + o.command);
  }
  if (o.database) args["database"] = *o.database;

  auto path =
      o.profile ? std::optional<std::filesystem::path>(*o.profile) : tlm::default_profile_path();
  if (!path) return failure("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  auto profile = tlm::load_profile(*path, o.space);
  if (!profile) return failure(profile.error());
  auto client = tlm::McpClient::open(profile->url, profile->token);
  if (!client) return failure(client.error());
  // A proposal card and a chart belong to an in-app Agent conversation, and
  // the server offers their tools to that conversation's own sessions
  // only: a terminal's token is told so rather than meeting an unknown
  // tool.
  if (tool == tool_name::propose_query || tool == tool_name::visualize) {
    auto offered = client->tool_names();
    // If the list of tools can't be fetched, this check is passed over and the call itself reports
    // what went wrong.
    if (offered && std::find(offered->begin(), offered->end(), tool) == offered->end()) {
      client->close();
      return failure(o.command +
                     " puts its answer into an in-app Agent conversation, and only that "
                     "conversation's own sessions are offered the " +
                     tool + " tool; this profile's token is a terminal's" +
                     (o.command == "propose"
                          ? ": run the statement from a query tab in Rozuzover instead"
                          : ": draw the chart from an Agent conversation in Rozuzover instead"));
    }
  }
  auto answer = client->call_tool(tool, std::move(args));
  client->close();
  if (!answer) return failure(answer.error());
  return show(*answer, tool, o);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before any input or output. The program then uses only the C++ streams, so nothing
  // depends on their order with stdio.
  std::ios::sync_with_stdio(false);
  auto options = parse_args(argc, argv);
  if (!options) return usage(options.error().text);
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  if (options->version) {
    std::cout << "tlm " << rz::tlm::kTlmVersion << '\n';
    return 0;
  }
  try {
    // Catches, among others, the JSON library's type errors, as when a profile entry is not an
    // object, and turns them into status 1 instead of an abort.
    return run(*options);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}
