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
    case Kind::member:
      return "member";
  }
  return "?";
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::any:
      return "JSON value";
    case Type::text:
      return "text";
    case Type::switch_:
      return "switch";
    case Type::whole:
      return "whole number";
    case Type::integer:
      return "whole number written without a fraction or exponent";
    case Type::object:
      return "object";
    case Type::list:
      return "list";
    case Type::texts:
      return "list of texts";
  }
  return "?";
}

std::string_view id_name(IdOf id) {
  switch (id) {
    case IdOf::none:
      return "";
    case IdOf::connection:
      return "connection";
    case IdOf::environment:
      return "environment";
    case IdOf::tunnel:
      return "tunnel";
    case IdOf::object:
      return "tree object";
    case IdOf::tab:
      return "tab";
    case IdOf::workspace:
      return "workspace";
    case IdOf::member:
      return "member";
    case IdOf::role:
      return "role";
    case IdOf::token:
      return "token";
    case IdOf::grant:
      return "grant";
    case IdOf::approval:
      return "approval";
    case IdOf::account:
      return "Claude Code account";
    case IdOf::tablet:
      return "tablet";
    case IdOf::pairing:
      return "device pairing";
    case IdOf::invite:
      return "invitation";
    case IdOf::model:
      return "custom model";
    case IdOf::team:
      return "online team";
    case IdOf::recording:
      return "recording";
  }
  return "?";
}

}  // namespace rz
