// Prints the method reference (docs/methods.md) from the method table, or,
// with --check FILE, fails when FILE differs from what it would print.
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/runtime/method_table.h"

namespace rz {
namespace {

// The largest value stands for a range without a real upper end, and is written as a power because
// its 19 digits would say little to a reader.
std::string number(std::int64_t n) {
  if (n == std::numeric_limits<std::int64_t>::max()) return "2^63-1";
  return std::to_string(n);
}

// Turns the table's list of allowed values, split by bars, into a phrase: "a|b|c" becomes "a, b or
// c", "a|b" becomes "a or b", and a single value stays as it is. The bars couldn't stay in any
// case, as one would end the cell of the Markdown table this goes into.
std::string words(std::string_view values) {
  std::string out;
  std::vector<std::string_view> list;
  while (true) {
    // The text after the last bar is added before the loop ends, so n bars give n + 1 values.
    auto at = values.find('|');
    list.push_back(values.substr(0, at));
    if (at == std::string_view::npos) break;
    values.remove_prefix(at + 1);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i + 1 == list.size() ? " or " : ", ";
    out += list[i];
  }
  return out;
}

// One field as the reference writes it: key, form, whether required, the
// id's kind, range, length, allowed values, default, how another form is
// read, and what the value means.
std::string describe(const Field& f) {
  if (f.kind == Kind::whole) return "the whole parameters";
  std::string out = "`" + std::string(f.key()) + "` ";
  // A member is described by its type alone. The other kinds go by the kind's name, and a JSON
  // value adds its type in brackets when it is limited to one.
  const bool read_kind = f.kind != Kind::member;
  if (read_kind) {
    out += kind_name(f.kind);
    if (f.kind == Kind::value && f.type != Type::any)
      out += " (" + std::string(type_name(f.type)) + ")";
  } else {
    out += type_name(f.type);
  }
  // The name of the kind "required text" already says it, so the word isn't written twice.
  if (f.required && f.kind != Kind::required_text) out += ", required";
  if (f.id_of != IdOf::none) {
    std::string what(id_name(f.id_of));
    // The article follows the first letter of the name, and a list of texts says "each", since
    // every element is an id of its own.
    out += std::string(f.type == Type::texts ? ", each the id of " : ", the id of ") +
           (std::string_view("aeiou").find(what[0]) != std::string_view::npos ? "an " : "a ") +
           what;
  }
  // A count from 0 to the largest value is what the kind means anyway, as the table of kinds
  // explains, so such a range is left out. A count from 1 to 500 is written ", 1 to 500".
  const bool count_range =
      f.kind == Kind::count && f.min == 0 && f.max == std::numeric_limits<std::int64_t>::max();
  if (f.has_range && f.clamped) {
    // With clamping, 1 to 500 gives ", clamped to 1 to 500", and a range without an upper end and
    // a minimum of 1 gives ", clamped to at least 1".
    out += f.max == std::numeric_limits<std::int64_t>::max()
               ? ", clamped to at least " + number(f.min)
               : ", clamped to " + number(f.min) + " to " + number(f.max);
  } else if (f.has_range && !count_range) {
    out += ", " + number(f.min) + " to " + number(f.max);
  }
  if (f.max_length) {
    out += ", at most " + std::to_string(f.max_length) + " characters";
    if (f.type == Type::texts) out += " each";
  }
  if (!f.allowed().empty()) out += ", one of " + words(f.allowed());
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
  if (!f.note().empty()) out += " (" + std::string(f.note()) + ")";
  // A required text of another form is refused as not a text, as
  // "required" says.
  const bool missing_if_odd = f.required && f.type == Type::text;
  // Just the behaviour the reader wouldn't expect is written: for the kinds read by the table the
  // exception is refusing another form, for members it is reading one as absent. A value of any
  // type has no other form, so nothing is added there.
  if (read_kind && f.odd == Odd::refuse && f.type != Type::any) {
    out += "; another form is refused";
  } else if (!read_kind && f.odd == Odd::absent && !missing_if_odd) {
    out += "; another form reads as absent";
  }
  if (f.null_refused) out += "; null is refused";
  if (f.others_taken) out += "; other members are ignored";
  return out;
}

// Joins the fields of a method into one table cell, in the order they are read. A part that ends
// with a colon introduces the members, so what follows it gets a space and not a semicolon.
std::string parameters(const MethodEntry& e) {
  std::string out;
  for (const Field& f : e.params) {
    std::string one = describe(f);
    if (f.kind == Kind::whole) {
      // Replaces the general text from describe() by one that says who reads the parameters.
      // `unread` is looked at last, so its explanation wins over both other texts.
      one = e.members.empty() ? "the whole parameters, read by the handler"
                              : "the whole parameters, whose members the handler reads:";
      if (!e.unread.empty()) one = "the whole parameters (" + std::string(e.unread) + ")";
    }
    out += (out.empty() || out.ends_with(":") ? " " : "; ") + one;
  }
  for (const Field& f : e.members) out += (out.ends_with(":") ? " " : "; ") + describe(f);
  if (out.empty()) return "none";
  // The first part was joined with a leading space, which is dropped here.
  if (out.starts_with(" ")) out.erase(0, 1);
  if (!e.reads.empty()) out += ". " + std::string(e.reads);
  if (!e.ignores.empty())
    out += ". Members not listed are taken and ignored: " + std::string(e.ignores);
  return out;
}

// The record a call changes and the free text on what else it alters are joined by a semicolon
// when both are set. A dash marks a call with neither, so the cell is not left blank.
std::string changes(const MethodEntry& e) {
  std::string out;
  if (e.changes) out = record_name(*e.changes);
  if (!e.alters.empty()) out += (out.empty() ? "" : "; ") + std::string(e.alters);
  return out.empty() ? "-" : out;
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

// Builds the whole text in memory, so that main can print it or compare it. The fixed part
// describes the rules for parameters, while the rows and the error codes come from the tables the
// program is built with; a change to those rules has to be made in the text here by hand.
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
         "| required text | a JSON string (empty accepted) | `bad_request` \"missing <key>\" "
         "when absent or null, \"<key>: expected a text\" for another form |\n"
         "| optional text | a non-empty JSON string | none |\n"
         "| text | a JSON string, empty included | none, or the default |\n"
         "| switch | `true` or `false` | the default (none if none is named) |\n"
         "| count | a non-negative integer up to 2^64-1 | the default (none if none is "
         "named) |\n"
         "| JSON value | any JSON value | `null` |\n"
         "| list of texts | an array of strings | `bad_request` \"invalid data: ...\" |\n"
         "| the whole parameters | handed to the handler, which reads the members listed "
         "after it | - |\n"
         "| member | a member of the whole parameters that the handler reads | as its "
         "form says below |\n"
         "| account target | the Claude Code account the parameters name | the "
         "subsystem's error |\n"
         "| approval answer | `decision` \"allow\" or \"deny\", optional `typedEnvName` "
         "and `signature` texts | `bad_request` \"invalid data: ...\" |\n\n"
         "Before any handler runs, the table checks every parameter and member\n"
         "against its declaration: its form (text, switch, whole number, object,\n"
         "list, list of texts), whether it is required, a number's range, a\n"
         "text's length in characters, and the allowed values. A path with dots\n"
         "names a member inside an object (`conn.port`), `[]` each element of a\n"
         "list and `*` each member of an object. A bad parameter answers\n"
         "`bad_request` naming it (\"conn.port: expected a whole number from 1 to\n"
         "65535\", \"missing conn.envId\"), and nothing changes. A member that no\n"
         "declaration names is refused the same way (\"conn.TLS: not a known\n"
         "member\"), in the parameters and in every object whose members are\n"
         "listed, unless the entry says such members are ignored; a member that\n"
         "a method's answer carries is taken back with the record and not read.\n"
         "A value of another form is refused wherever taking it would widen\n"
         "access, reset or delete saved data, or answer ok while changing\n"
         "nothing; where reading it as absent fails closed (a default limit, a\n"
         "dropped element) it reads as absent, as each entry says. A whole number\n"
         "whose range is clamped is taken from 0 up as the nearest bound of the\n"
         "range (a count of 0 as 1); below 0 it is out of range. A null member\n"
         "counts as absent unless its entry refuses null. The limits:\n"
         "names, labels, user names and role names 200 characters; e-mail\n"
         "addresses 254; hosts and database names 255.\n\n"
         "A method whose subsystem is not built yet reads its parameters, then\n"
         "answers `not_implemented`.\n\n"
         "Owner is the folder whose code serves the method: the one its handler\n"
         "is written in, or, for a handler of core/runtime that only hands the\n"
         "call on, the folder it hands it to.\n\n"
         "Changes names what a call changes. For the records prefs, locale, tabs\n"
         "and active workspace, calls that change the same record take effect in\n"
         "the order they arrived: a call waits until every earlier change of its\n"
         "record has been answered.\n\n"
         "| Method | Owner | Parameters | Answer | Changes | Built |\n"
         "|---|---|---|---|---|---|\n";
  // Each method has to stay on one line, since a line break inside a cell would end the row. The
  // order is that of the table.
  for (const MethodEntry& e : method_table()) {
    out << "| `" << e.name << "` | " << owner_folder(e.owner) << " | " << parameters(e) << " | "
        << e.answer << " | " << changes(e) << " | " << (e.built == Built::yes ? "yes" : "no")
        << " |\n";
  }
  errors(out);
  return out.str();
}

}  // namespace
}  // namespace rz

// Exit codes: 0 when the text was printed or the file matches, 1 when it doesn't match, 2 for
// wrong arguments. The check writes nothing to the file.
int main(int argc, char** argv) {
  std::string text = rz::reference();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    // Read in binary mode, so the comparison is byte for byte and a different line ending counts
    // as a difference. A file that can't be opened reads as empty and is reported as not current.
    std::ifstream in(argv[2], std::ios::binary);
    // The extra brackets around the first iterator are needed: without them this line would
    // declare a function.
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
