// The names of the method table's columns; the rows are
// core/entry/method_rows.cpp.
#include "core/runtime/method_table.h"

#include <string_view>

namespace rz {

std::string_view owner_folder(Owner owner) {
  switch (owner) {
    case Owner::runtime:
      return "core/runtime";
    case Owner::records:
      return "core/records";
    case Owner::desktop:
      return "desktop";
    case Owner::workspace:
      return "core/workspace";
    case Owner::browse:
      return "core/browse";
    case Owner::agent:
      return "core/agent";
    case Owner::claude_accounts:
      return "core/claude_accounts";
    case Owner::mcp:
      return "core/mcp";
    case Owner::access:
      return "core/access";
    case Owner::account:
      return "core/account";
    case Owner::team:
      return "core/team";
    case Owner::share:
      return "core/share";
    case Owner::tablets:
      return "core/tablets";
    case Owner::speech:
      return "core/speech";
  }
  return "?";
}

std::string_view record_name(Record record) {
  switch (record) {
    case Record::prefs:
      return "prefs";
    case Record::locale:
      return "locale";
    case Record::tabs:
      return "tabs";
    case Record::active_workspace:
      return "active workspace";
  }
  return "?";
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::required_text:
      return "required text";
    case Kind::optional_text:
      return "optional text";
    case Kind::text:
      return "text";
    case Kind::switch_:
      return "switch";
    case Kind::count:
      return "count";
    case Kind::value:
      return "JSON value";
    case Kind::texts:
      return "list of texts";
    case Kind::whole:
      return "the whole parameters";
    case Kind::account:
      return "account target";
    case Kind::approval:
      return "approval answer";
  }
  return "?";
}

}  // namespace rz
