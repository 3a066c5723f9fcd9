// Prints the method reference (docs/methods.md) from the method table, or,
// with --check FILE, fails when FILE differs from what it would print.
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "core/runtime/method_table.h"

namespace rz {
namespace {

std::string describe(const MethodEntry& e, const Field& f) {
  if (f.kind == Kind::whole && !e.reads.empty()) return std::string(e.reads);
  std::string out;
  if (f.kind != Kind::whole) out = "`" + std::string(f.key()) + "` ";
  out += kind_name(f.kind);
  if (f.has_default) {
    out += ", default ";
    switch (f.kind) {
      case Kind::switch_:
        out += f.switch_default ? "true" : "false";
        break;
      case Kind::count:
        out += std::to_string(f.count_default);
        break;
      default:
        out += "\"" + std::string(f.default_text()) + "\"";
        break;
    }
  }
  return out;
}

// The error codes a call can answer, from the one list in base/error.h.
void errors(std::ostream& out) {
  out << "\n## Error codes\n\n"
         "A call that fails answers an error record `{\"code\", \"message\"}`, with\n"
         "`data` only where the code carries details. Callers match on the code;\n"
         "the message is for the person, in the interface language.\n\n"
         "| Code | Meaning |\n"
         "|---|---|\n";
  for (const ErrorCodeInfo& c : error_codes()) {
    out << "| `" << c.text << "` | " << c.meaning << " |\n";
  }
}

std::string reference() {
  std::ostringstream out;
  out << "# Methods\n\n"
         "<!-- Written by core/tools/methods_doc from the method table\n"
         "     (core/runtime/method_table.cpp); a test fails when it is not current.\n"
         "     Regenerate: build/core/rz_methods_doc > docs/methods.md -->\n\n"
         "Every method the windowless host (`rozuzover --headless`) and the window's\n"
         "front end can call, in the dispatcher's order. A call is one JSON line\n"
         "`{\"id\": 1, \"method\": \"app.state\", \"params\": {}}`; names are matched\n"
         "exactly, and any other name answers `not_found`.\n\n"
         "Parameters are read in the order listed; when `params` is not an object\n"
         "every key counts as absent. The kinds:\n\n"
         "| Kind | Taken when | Otherwise |\n"
         "|---|---|---|\n"
         "| required text | a JSON string (empty accepted) | `bad_request` \"missing <key>\" |\n"
         "| optional text | a non-empty JSON string | none |\n"
         "| text | a JSON string, empty included | none, or the default |\n"
         "| switch | `true` or `false` | the default (none if none is named) |\n"
         "| count | a non-negative integer up to 2^64-1 | the default (none if none is "
         "named) |\n"
         "| JSON value | any JSON value | `null` |\n"
         "| list of texts | an array of strings | `bad_request` \"invalid data: ...\" |\n"
         "| the whole parameters | handed to the handler, which reads them (the keys it reads "
         "are written out for the methods most callers need first) | - |\n"
         "| account target | the Claude Code account the parameters name | the "
         "subsystem's error |\n"
         "| approval answer | `decision` \"allow\" or \"deny\", optional `typedEnvName` "
         "and `signature` texts | `bad_request` \"invalid data: ...\" |\n\n"
         "A method whose subsystem is not built yet reads its parameters, then\n"
         "answers `not_implemented`.\n\n"
         "Owner is the folder whose code serves the method: the one its handler\n"
         "is written in, or, for a handler of core/runtime that only hands the\n"
         "call on, the folder it hands it to.\n\n"
         "Changes names the record kept in the store that a call changes. Calls\n"
         "that change the same record take effect in the order they arrived: a\n"
         "call waits until every earlier change of its record has been answered.\n\n"
         "| Method | Owner | Parameters | Answer | Changes | Built |\n"
         "|---|---|---|---|---|---|\n";
  for (const MethodEntry& e : method_table()) {
    std::string params;
    bool whole = false;
    for (const Field& f : e.params) {
      params += (params.empty() ? "" : "; ") + describe(e, f);
      whole = whole || f.kind == Kind::whole;
    }
    if (params.empty()) params = "none";
    // A note on fields the table lists one by one.
    if (!whole && !e.reads.empty()) params += ". " + std::string(e.reads);
    out << "| `" << e.name << "` | " << owner_folder(e.owner) << " | " << params << " | "
        << e.answer << " | " << (e.changes ? record_name(*e.changes) : "-") << " | "
        << (e.built == Built::yes ? "yes" : "no") << " |\n";
  }
  errors(out);
  return out.str();
}

}  // namespace
}  // namespace rz

int main(int argc, char** argv) {
  std::string text = rz::reference();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (committed == text) return 0;
    std::cerr << argv[2] << " is not current; regenerate it: rz_methods_doc > " << argv[2] << "\n";
    return 1;
  }
  if (argc != 1) {
    std::cerr << "usage: rz_methods_doc [--check FILE]\n";
    return 2;
  }
  std::cout << text;
  return 0;
}
