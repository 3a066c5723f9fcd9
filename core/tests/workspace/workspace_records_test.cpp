// The strict readers and writers of the workspace records, the workspace
// document and the merging of the connection and tunnel forms.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/records.h"
#include "core/workspace/workspace_record.h"

namespace rz {
namespace {

// Short form for the JSON literals below. The spelling of a number survives the parsing, which the
// readers depend on to tell 1.0 from 1.
Json j(std::string_view text) { return Json::parse(text); }

// English messages for one test, then the language it found.
struct English {
  // The member is initialised before the constructor body runs, so it holds the language from
  // before the switch. The destructor puts it back even when a failed assertion leaves the test
  // early.
  Lang before = ui_lang();
  English() { set_ui_lang(Lang::en); }
  ~English() { set_ui_lang(before); }
};

// One text and whether its reader should accept it; the name goes into the failure message.
struct ReadCase {
  const char* name;
  const char* json;
  bool readable;
};

// Runs every case through `read` and checks readability.
template <typename T>
void expect_readability(Result<T> (*read)(const Json&), std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto got = read(j(c.json));
    EXPECT_EQ(got.has_value(), c.readable) << c.name << ": " << c.json;
    // A refusal must also look the same for each record: the code bad_request and a message
    // starting with "invalid data: ", which the callers in the save paths pass on.
    if (!got) {
      EXPECT_EQ(got.error().code, "bad_request") << c.name;
      EXPECT_TRUE(got.error().message.starts_with("invalid data: ")) << c.name;
    }
  }
}

// A record may come as an object or as an array of its fields in order. The array may stop once
// the required fields are given, the rest taking their defaults, but it can't hold more values
// than the record has fields: 7 here, so 8 are refused.
TEST(WorkspaceRecords, EnvironmentReaderIsStrict) {
  // An order has to be written as a whole number, so 1.0 and 1e2 are refused although their values
  // are whole. The limits are those of a signed 64-bit integer: 9223372036854775808 is one above
  // the highest, while its negative is exactly the lowest. A field with a default may be left out
  // but not be null.
  expect_readability<EnvRec>(
      read_env,
      {
          {"minimal object", R"({"id":"e","name":"n"})", true},
          {"unknown key skipped", R"({"id":"e","name":"n","extra":[1]})", true},
          {"array, trailing defaults", R"(["e","n",true])", true},
          {"array, every field", R"(["e","n",true,false,"off",3,4])", true},
          {"array too long", R"(["e","n",true,false,"off",3,4,5])", false},
          {"array missing required", R"(["e"])", false},
          {"no name", R"({"id":"e"})", false},
          {"order with fraction", R"({"id":"e","name":"n","order":1.5})", false},
          {"order 1.0", R"({"id":"e","name":"n","order":1.0})", false},
          {"order with exponent", R"({"id":"e","name":"n","order":1e2})", false},
          {"order above i64", R"({"id":"e","name":"n","order":9223372036854775808})", false},
          {"order at i64 min", R"({"id":"e","name":"n","order":-9223372036854775808})", true},
          {"protected null", R"({"id":"e","name":"n","protected":null})", false},
          {"name a number", R"({"id":"e","name":5})", false},
          {"not a record", R"("e")", false},
      });
  // A repeated key is no fault. Neither are keys out of order; the fields left out get "full" and
  // 0.
  auto env = read_env(j(R"({"name":"n","id":"e","id":"e2"})"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->id, "e2");  // the last of a repeated key
  EXPECT_EQ(env->ai_policy, "full");
  EXPECT_EQ(env->order, 0);
  // The message names the field that is lacking, so a damaged record can be traced from the text
  // alone.
  auto fault = read_env(j(R"({"id":"e"})"));
  EXPECT_NE(fault.error().message.find("missing field `name`"), std::string::npos);
}

TEST(WorkspaceRecords, TeamRecordReaders) {
  // `userId` is required here, while a member record may go without one.
  expect_readability<Me>(
      read_me,
      {
          {"whole", R"({"memberId":"m","roleId":"r","isAdmin":false,"email":"e","userId":"u"})",
           true},
          {"no userId", R"({"memberId":"m","roleId":"r","isAdmin":false,"email":"e"})", false},
      });
  // An access level may be a plain text or an object with that level as its single key and null as
  // its value. A value other than null, a second key or a differently cased name such as "Read"
  // makes the whole role unreadable.
  expect_readability<RoleRec>(
      read_role,
      {
          {"minimal", R"({"id":"r","name":"R"})", true},
          {"access as texts", R"({"id":"r","name":"R","access":{"a":"read"}})", true},
          {"access as unit object", R"({"id":"r","name":"R","access":{"a":{"write":null}}})", true},
          {"access object with a value", R"({"id":"r","name":"R","access":{"a":{"write":1}}})",
           false},
          {"access object with two keys",
           R"({"id":"r","name":"R","access":{"a":{"read":null,"write":null}}})", false},
          {"unknown access", R"({"id":"r","name":"R","access":{"a":"Read"}})", false},
          {"access an array", R"({"id":"r","name":"R","access":["read"]})", false},
      });
  // The list of devices is read strictly with the member: one device without its key, or with an
  // epoch written as 2.0, fails the member as a whole.
  expect_readability<MemberRec>(
      read_member,
      {
          {"invitation", R"({"id":"m","email":"e","roleId":"r","status":"invited"})", true},
          {"no status", R"({"id":"m","email":"e","roleId":"r"})", false},
          {"bad device",
           R"({"id":"m","email":"e","roleId":"r","status":"active","devices":[{"id":"d"}]})",
           false},
          {"attestEpoch 2.0",
           R"({"id":"m","email":"e","roleId":"r","status":"active","devices":[{"id":"d","publicKey":"k","attestEpoch":2.0}]})",
           false},
      });
  // The settings have no defaults when read as a record. `retentionDays` may be negative, while
  // `maxRows` and `maxExport` are unsigned; 18446744073709551615 is the highest unsigned 64-bit
  // value and still fits.
  expect_readability<TeamSettings>(
      read_team_settings,
      {
          {"whole",
           R"({"audit":true,"retentionDays":-1,"maxRows":0,"maxExport":18446744073709551615})",
           true},
          {"no maxExport", R"({"audit":true,"retentionDays":1,"maxRows":1})", false},
          {"negative maxRows", R"({"audit":true,"retentionDays":1,"maxRows":-1,"maxExport":1})",
           false},
      });

  // Both spellings of an access level in one role. They are written back as plain texts and sorted
  // by key, so "dev" comes before "prod" although it was read second.
  auto role =
      read_role(j(R"({"id":"r","name":"R","access":{"prod":"write","dev":{"read":null}}})"));
  ASSERT_TRUE(role);
  EXPECT_EQ(
      to_text(role_json(*role)),
      R"({"id":"r","name":"R","builtin":false,"export":false,"access":{"dev":"read","prod":"write"},"version":0})");
  // A null pairing counts as no pairing and is written as null again, together with the other
  // optional fields that were left out.
  auto member =
      read_member(j(R"({"id":"m","email":"e","roleId":"r","status":"active","pairing":null})"));
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->pairing);
  EXPECT_EQ(
      to_text(member_json(*member)),
      R"({"id":"m","userId":null,"email":"e","name":null,"roleId":"r","status":"active","devices":[],"lastSeenAt":null,"pairing":null})");
  // The pairing is kept as whatever JSON it was, including keys the reader doesn't know. The
  // status is taken as free text as well, since "s" is accepted.
  auto paired = read_member(
      j(R"({"id":"m","email":"e","roleId":"r","status":"s","pairing":{"id":"p","x":[1]}})"));
  EXPECT_EQ(member_json(*paired)["pairing"], j(R"({"id":"p","x":[1]})"));
}

// The record read from `text` and written again, or the fault's message.
template <typename T>
std::string rewritten(Result<T> (*read)(const Json&), Json (*write)(const T&),
                      std::string_view text) {
  // Returning the fault's message in place of the text lets one table expect good rewrites and
  // refusals in the same column.
  auto got = read(j(text));
  return got ? to_text(write(*got)) : got.error().message;
}

// The `rewrite` pointer takes and returns plain text, so records of different types fit into one
// table.
struct RewriteCase {
  const char* name;
  std::string (*rewrite)(std::string_view);
  const char* in;
  const char* out;  // empty: the input exactly
};

// These wrappers bind the reader and the writer of one record type each and so hide the type
// behind the signature that RewriteCase needs.
std::string env_again(std::string_view t) { return rewritten(read_env, env_rec_json, t); }
std::string me_again(std::string_view t) { return rewritten(read_me, me_json, t); }
std::string role_again(std::string_view t) { return rewritten(read_role, role_json, t); }
std::string device_again(std::string_view t) { return rewritten(read_device, device_json, t); }
std::string member_again(std::string_view t) { return rewritten(read_member, member_json, t); }
std::string meta_again(std::string_view t) { return rewritten(read_obj_meta, obj_meta_json, t); }
std::string settings_again(std::string_view t) {
  // The record type is spelled out because a lambda can't be matched to a function pointer while
  // the template argument is still being deduced. The lambda itself unwraps the result of
  // `serialize_team_settings`, which the other writers don't need.
  return rewritten<TeamSettings>(
      read_team_settings, [](const TeamSettings& s) { return *serialize_team_settings(s); }, t);
}
std::string conn_again(std::string_view t) { return rewritten(read_conn_body, conn_body_json, t); }
std::string write_again(std::string_view t) {
  return rewritten(read_conn_write, conn_write_json, t);
}
std::string tunnel_again(std::string_view t) {
  return rewritten(read_tunnel_body, tunnel_body_json, t);
}

// Every record with every field set writes back exactly what it read; with
// every optional and defaulted field left out it writes each key in order,
// nulls and defaults included; a bad record's fault text names the first
// bad field.
TEST(WorkspaceRecords, EveryRecordWritesBackWhatItRead) {
  // Keys are written in the order of the record, not of the input: `{"name":"n","id":"e"}` comes
  // back with the id first. Faults follow that order too, so `{"name":5}` is reported for its
  // lacking `id` before the wrong type of `name` matters. A fault inside a nested value is
  // prefixed with the key that holds it, as in "devices: missing field".
  const RewriteCase cases[] = {
      {"env, every field", env_again,
       R"({"id":"e","name":"n","protected":true,"requireTls":true,"aiPolicy":"off","order":-3,"version":7})",
       ""},
      {"env, the least", env_again, R"({"name":"n","id":"e"})",
       R"({"id":"e","name":"n","protected":false,"requireTls":false,"aiPolicy":"full","order":0,"version":0})"},
      {"env from an array", env_again, R"(["e","n",true])",
       R"({"id":"e","name":"n","protected":true,"requireTls":false,"aiPolicy":"full","order":0,"version":0})"},
      {"me", me_again, R"({"memberId":"m","roleId":"r","isAdmin":false,"email":"e","userId":"u"})",
       ""},
      {"role, every field", role_again,
       R"({"id":"r","name":"R","builtin":true,"export":true,"access":{"dev":"read","prod":"write"},"version":2})",
       ""},
      {"role, the least", role_again, R"({"id":"r","name":"R"})",
       R"({"id":"r","name":"R","builtin":false,"export":false,"access":{},"version":0})"},
      {"device, every field", device_again,
       R"({"id":"d","publicKey":"k","label":"l","attest":"a","attestEpoch":-4})", ""},
      {"device, the least", device_again, R"({"id":"d","publicKey":"k","label":null})",
       R"({"id":"d","publicKey":"k","label":null,"attest":null,"attestEpoch":null})"},
      {"member, every field", member_again,
       R"({"id":"m","userId":"u","email":"e","name":"N","roleId":"r","status":"active","devices":[{"id":"d","publicKey":"k","label":null,"attest":null,"attestEpoch":3}],"lastSeenAt":"t","pairing":{"id":"p","x":[1]}})",
       ""},
      {"member, the least", member_again,
       R"({"id":"m","email":"e","roleId":"r","status":"invited"})",
       R"({"id":"m","userId":null,"email":"e","name":null,"roleId":"r","status":"invited","devices":[],"lastSeenAt":null,"pairing":null})"},
      {"settings", settings_again,
       R"({"audit":true,"retentionDays":-1,"maxRows":0,"maxExport":18446744073709551615})", ""},
      {"object meta, every field", meta_again,
       R"({"owner":"o","parent":"p","share":"team","shareAll":"read","shares":{"m":"write"},"transferFrom":"x"})",
       ""},
      {"object meta, the least", meta_again, "{}",
       R"({"owner":null,"parent":null,"share":null,"shareAll":null,"shares":{},"transferFrom":null})"},
      {"connection, every field", conn_again,
       R"({"name":"c","kind":"postgres","host":"h","port":5432,"database":"d","tunnelId":"t","tls":"require","options":{"a":[1]},"readUser":"r","readPassword":"rp","softReadOnly":true,"writeUser":"w","hasWritePassword":true,"pinnedCert":"pc","esApiKey":"k"})",
       ""},
      {"connection, the least", conn_again, R"({"name":"c","kind":"mysql","host":"h","port":0})",
       R"({"name":"c","kind":"mysql","host":"h","port":0,"database":null,"tunnelId":null,"tls":"prefer","options":null,"readUser":null,"readPassword":null,"softReadOnly":false,"writeUser":null,"hasWritePassword":false,"pinnedCert":null,"esApiKey":null})"},
      {"write account, every field", write_again, R"({"writeUser":"w","writePassword":"p"})", ""},
      {"write account, the least", write_again, "[]", R"({"writeUser":null,"writePassword":null})"},
      {"tunnel, every field", tunnel_again,
       R"({"name":"t","host":"h","port":22,"user":"u","auth":"key","password":"p","privateKey":"k","passphrase":"pp","hostKey":"hk"})",
       ""},
      {"tunnel, the least", tunnel_again, R"(["t","h",22,"u","password"])",
       R"({"name":"t","host":"h","port":22,"user":"u","auth":"password","password":null,"privateKey":null,"passphrase":null,"hostKey":null})"},

      {"first missing field", env_again, R"({"name":5})",
       "invalid data: missing field `id` in struct EnvRec"},
      {"not a record", env_again, R"("e")", "invalid data: invalid type: expected struct EnvRec"},
      {"array too long", env_again, R"(["e","n",true,false,"off",3,4,5])",
       "invalid data: invalid length 8, expected struct EnvRec with 7 elements"},
      {"defaulted flag null", env_again, R"({"id":"e","name":"n","protected":null})",
       "invalid data: invalid value for field `protected` in struct EnvRec: expected a boolean"},
      {"required integer with a fraction", settings_again,
       R"({"audit":true,"retentionDays":1.5,"maxRows":1,"maxExport":1})",
       "invalid data: invalid value for field `retentionDays` in struct TeamSettings: expected an "
       "integer"},
      {"port out of range", conn_again, R"({"name":"c","kind":"k","host":"h","port":65536})",
       "invalid data: invalid value for field `port` in struct ConnBody: expected an integer "
       "from 0 to 65535"},
      {"optional text a number", tunnel_again, R"(["t","h",22,"u","key",1])",
       "invalid data: invalid value for field `password` in struct TunnelBody: expected a string"},
      {"nested fault names its key", role_again, R"({"id":"r","name":"R","access":{"a":"Read"}})",
       "invalid data: access: unknown variant, expected one of `none`, `read`, `write`"},
      {"nested record fault", member_again,
       R"({"id":"m","email":"e","roleId":"r","status":"s","devices":[{"id":"d"}]})",
       "invalid data: devices: missing field `publicKey` in struct DeviceRec"},
      {"nested null", meta_again, R"({"shares":null})",
       "invalid data: invalid value for field `shares` in struct ObjMeta: null"},
      {"nested of the wrong kind", meta_again, R"({"shares":[]})",
       "invalid data: shares: expected a map"},
  };
  // The wanted text is compared byte for byte, so a changed key order or number spelling fails
  // here as well as a changed value.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rewrite(c.in), *c.out ? c.out : c.in) << c.name;
  }
}

// Reads a document as a team workspace. It starts from the personal defaults, so whatever the
// document lacks shows up below as a known value.
Workspace team_from(std::string_view doc) {
  Workspace ws = Workspace::default_personal();
  ws.id = "t";
  // Must be set before the document is read, because the reader decides by this flag whether to
  // take the team's parts.
  ws.team = true;
  EXPECT_TRUE(read_workspace_document(doc, ws));
  return ws;
}

TEST(WorkspaceDocument, ReadingFollowsTheTeamFlag) {
  // One document with every team part filled in, read twice below: first into a personal
  // workspace, then into a team.
  const char* full =
      R"({"name":"Ops","me":{"memberId":"m","roleId":"r","isAdmin":true,"email":"e","userId":"u"},
    "roles":[{"id":"r","name":"R"}],"members":[{"id":"m","email":"e","roleId":"r","status":"active"}],
    "settings":{"audit":true,"retentionDays":7,"maxRows":5,"maxExport":6},"memberCountHint":3,"teamId":"T","teamName":"N"})";
  Workspace personal = Workspace::default_personal();
  ASSERT_TRUE(read_workspace_document(full, personal));
  // The personal workspace takes the name from the document, but its roles, members, settings and
  // team id stay at their defaults. The one role is its own "admin", not the "r" of the text.
  EXPECT_EQ(personal.name, "Ops");
  EXPECT_EQ(personal.roles.size(), 1u);
  EXPECT_EQ(personal.roles[0].id, "admin");
  EXPECT_TRUE(personal.members.empty());
  EXPECT_FALSE(personal.settings.audit);
  EXPECT_FALSE(personal.team_id);

  // The same text under the team flag now fills these parts, the member count and the team's name
  // included.
  Workspace team = team_from(full);
  EXPECT_EQ(team.me.member_id, "m");
  EXPECT_EQ(team.members.size(), 1u);
  EXPECT_EQ(team.settings.max_export, 6u);
  EXPECT_EQ(team.member_count, 3u);
  EXPECT_EQ(team.team_name, "N");

  // One unreadable element empties the whole list; settings fall back whole.
  Workspace broken = team_from(R"({"me":{"memberId":"m","roleId":"r","isAdmin":true,"email":"e"},
    "roles":[{"id":"r","name":"R"},{"id":"x"}],
    "members":[{"id":"m","email":"e","roleId":"r","status":"active"},{"id":"n","email":"e","roleId":"r"}],
    "settings":{"audit":true,"retentionDays":7,"maxRows":5},"memberCountHint":-1,"teamId":5})");
  // The document has no name, so the default one stays.
  EXPECT_EQ(broken.name, "个人");
  EXPECT_TRUE(broken.roles.empty());
  EXPECT_TRUE(broken.members.empty());
  // The text says true, but since `me` can't be read as a whole, nothing of it is used. An
  // unreadable record therefore grants no Admin rights.
  EXPECT_FALSE(broken.me.is_admin);
  EXPECT_EQ(broken.me.member_id, "");
  EXPECT_FALSE(broken.settings.audit);
  // The default of 90 stands although the text has a readable 7: settings are taken complete or
  // not at all.
  EXPECT_EQ(broken.settings.retention_days, 90);
  EXPECT_FALSE(broken.member_count);
  EXPECT_FALSE(broken.team_id);
  // The count has to be a whole number. A fraction or a number in quotes leaves it unset and is
  // not rounded or converted.
  for (const char* hint : {"2.5", "\"7\""}) {
    EXPECT_FALSE(team_from(std::string(R"({"memberCountHint":)") + hint + "}").member_count)
        << hint;
  }

  // Valid JSON that isn't an object reads like a document without keys. For a team that means no
  // roles, so the personal "admin" role it started with is gone.
  Workspace not_object = team_from("[1,2]");
  EXPECT_EQ(not_object.name, "个人");
  EXPECT_TRUE(not_object.roles.empty());
  Workspace bad = Workspace::default_personal();
  // Text that isn't JSON at all is the case in which the reader itself reports an error.
  EXPECT_EQ(read_workspace_document("{", bad).error().code, "bad_request");
}

TEST(WorkspaceDocument, WritesEveryKeyInOrderAndReadsBack) {
  // Leaves out the roles, the settings, the count and the team on purpose, to see what is written
  // in their place.
  Workspace ws = team_from(
      R"({"name":"Ops","me":{"memberId":"m","roleId":"r","isAdmin":false,"email":"e","userId":"u"},
    "members":[{"id":"m","email":"e","roleId":"r","status":"active","devices":[{"id":"d","publicKey":"k"}]}]})");
  std::string doc = workspace_document(ws);
  // Keys come in a fixed order, and a value that was absent is written out: an empty list for the
  // roles, null for the member's `userId`.
  EXPECT_TRUE(doc.starts_with(
      R"({"name":"Ops","me":{"memberId":"m","roleId":"r","isAdmin":false,"email":"e","userId":"u"},"roles":[],"members":[{"id":"m","userId":null,)"))
      << doc;
  EXPECT_NE(
      doc.find(
          R"("devices":[{"id":"d","publicKey":"k","label":null,"attest":null,"attestEpoch":null}])"),
      std::string::npos);
  // Settings that were never given are written with their defaults, so a later reader finds all
  // four fields it requires.
  EXPECT_TRUE(doc.ends_with(
      R"("settings":{"audit":false,"retentionDays":90,"maxRows":10000,"maxExport":100000},"memberCountHint":null,"teamId":null,"teamName":null})"))
      << doc;
  // What was written reads back and gives the same text again, so defaults once filled in don't
  // change on a second pass.
  Workspace again = team_from(doc);
  EXPECT_EQ(workspace_document(again), doc);
}

// A record changed in any part the document holds makes another document,
// however often the unchanged one was made before; a number in a member's
// pairing written as 1.0 is another text than 1.
TEST(WorkspaceDocument, AChangeOfAnyPartMakesAnotherDocument) {
  // Each part is set to something, so that an edit which replaces or clears it makes a real
  // difference to the text.
  Workspace base = team_from(
      R"({"name":"Ops","me":{"memberId":"m","roleId":"r","isAdmin":false,"email":"e","userId":"u"},
    "roles":[{"id":"r","name":"R","access":{"e1":"read"},"version":2}],
    "members":[{"id":"m","userId":"u","email":"e","name":"N","roleId":"r","status":"active",
      "lastSeenAt":"t","pairing":1,"devices":[{"id":"d","publicKey":"k","label":"l","attest":"a",
      "attestEpoch":1}]}],
    "settings":{"audit":true,"retentionDays":7,"maxRows":5,"maxExport":6},"memberCountHint":3,
    "teamId":"T","teamName":"TN"})");
  // The edits index the first role and the first member, so the test has to stop here if either
  // list came out empty.
  ASSERT_EQ(base.members.size(), 1u);
  ASSERT_EQ(base.roles.size(), 1u);
  const std::string base_text = workspace_document(base);
  using Edit = void (*)(Workspace&);
  // Each edit changes one part, so a failure points to the field by name. The lambdas capture
  // nothing and therefore convert to the plain function pointer. The pairing goes from 1 to 1.0,
  // which are equal as numbers and differ only as text.
  const std::pair<const char*, Edit> edits[] = {
      {"name", [](Workspace& w) { w.name = "Ops2"; }},
      {"me's member", [](Workspace& w) { w.me.member_id = "m2"; }},
      {"me's role", [](Workspace& w) { w.me.role_id = "r2"; }},
      {"me's email", [](Workspace& w) { w.me.email = "e2"; }},
      {"me's user", [](Workspace& w) { w.me.user_id = "u2"; }},
      {"me's Admin flag", [](Workspace& w) { w.me.is_admin = true; }},
      {"a role's id", [](Workspace& w) { w.roles[0].id = "r2"; }},
      {"a role's name", [](Workspace& w) { w.roles[0].name = "R2"; }},
      {"a role's access", [](Workspace& w) { w.roles[0].access["e1"] = Access::write; }},
      {"a role's version", [](Workspace& w) { w.roles[0].version = 3; }},
      {"a role's built-in flag", [](Workspace& w) { w.roles[0].builtin = true; }},
      {"a role's export right", [](Workspace& w) { w.roles[0].export_right = true; }},
      {"no role", [](Workspace& w) { w.roles.clear(); }},
      {"a member's id", [](Workspace& w) { w.members[0].id = "m3"; }},
      {"a member's user", [](Workspace& w) { w.members[0].user_id.reset(); }},
      {"a member's email", [](Workspace& w) { w.members[0].email = "e3"; }},
      {"a member's name", [](Workspace& w) { w.members[0].name = "N3"; }},
      {"a member's role", [](Workspace& w) { w.members[0].role_id = "r3"; }},
      {"a member's status", [](Workspace& w) { w.members[0].status = "invited"; }},
      {"a member's last visit", [](Workspace& w) { w.members[0].last_seen_at = "t3"; }},
      {"a member's pairing as 1.0", [](Workspace& w) { w.members[0].pairing = Json(1.0); }},
      {"a device's id", [](Workspace& w) { w.members[0].devices[0].id = "d3"; }},
      {"a device's key", [](Workspace& w) { w.members[0].devices[0].public_key = "k3"; }},
      {"a device's label", [](Workspace& w) { w.members[0].devices[0].label.reset(); }},
      {"a device's attest", [](Workspace& w) { w.members[0].devices[0].attest = "a3"; }},
      {"a device's attest epoch", [](Workspace& w) { w.members[0].devices[0].attest_epoch = 2; }},
      {"a second device",
       [](Workspace& w) {
         // The values are the id and the public key; label, attest and its epoch stay unset.
         w.members[0].devices.push_back(DeviceRec{"d4", "k4", {}, {}, {}});
       }},
      {"the settings", [](Workspace& w) { w.settings.max_rows = 50; }},
      {"the member count", [](Workspace& w) { w.member_count.reset(); }},
      {"the team", [](Workspace& w) { w.team_id = "T2"; }},
      {"the team's name", [](Workspace& w) { w.team_name.reset(); }},
  };
  for (const auto& [what, edit] : edits) {
    // Works on a copy, so the edits don't add up and the base stays fit for the comparison at the
    // end of the loop.
    Workspace changed = base;
    edit(changed);
    const std::string text = workspace_document(changed);
    EXPECT_NE(text, base_text) << what;
    // Writing the same workspace again must give the same text, and the base must still give its
    // first one. Should the writer reuse earlier results, a text handed to the wrong workspace
    // would show in one of these checks.
    EXPECT_EQ(workspace_document(changed), text) << what;
    EXPECT_EQ(workspace_document(base), base_text) << what;
  }
}

TEST(WorkspaceDocument, EnvironmentsSortByOrderThenNameBytes) {
  // The values are id, name, the two flags, policy, order and version. Two environments share both
  // order 1 and the name "b", to show what happens on a full tie.
  std::vector<EnvRec> envs = {
      {"1", "b", false, false, "full", 2, 0}, {"2", "b", false, false, "full", 1, 0},
      {"3", "a", false, false, "full", 1, 0}, {"4", "ab", false, false, "full", 1, 0},
      {"5", "B", false, false, "full", 1, 0}, {"6", "b", false, false, "full", 1, 0}};
  sort_envs(envs);
  std::vector<std::string> ids;
  for (const auto& e : envs) ids.push_back(e.id);
  // Order 1 comes before order 2, so "1" is last. Names compare by bytes, which puts "B" before
  // "a" and "a" before "ab". The tied "2" and "6" keep the sequence they came in.
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "3", "4", "2", "6", "1"}));
}

TEST(ConnectionRecords, BodyReaderAndWriter) {
  // A stored port may be 0 to 65535, wider than the form, which refuses 0. Optional fields such as
  // `database` and `options` accept null, but the flag `softReadOnly` has a default and may only
  // be left out. The record has 15 fields, and the last array holds 16 values.
  expect_readability<ConnBody>(
      read_conn_body,
      {
          {"minimal", R"({"name":"n","kind":"mysql","host":"h","port":3306})", true},
          {"port 0", R"({"name":"n","kind":"k","host":"h","port":0})", true},
          {"port 65536", R"({"name":"n","kind":"k","host":"h","port":65536})", false},
          {"port -1", R"({"name":"n","kind":"k","host":"h","port":-1})", false},
          {"port 5432.0", R"({"name":"n","kind":"k","host":"h","port":5432.0})", false},
          {"no host", R"({"name":"n","kind":"k","port":1})", false},
          {"options null", R"({"name":"n","kind":"k","host":"h","port":1,"options":null})", true},
          {"database null", R"({"name":"n","kind":"k","host":"h","port":1,"database":null})", true},
          {"flag null", R"({"name":"n","kind":"k","host":"h","port":1,"softReadOnly":null})",
           false},
          {"array", R"(["n","k","h",1,"db"])", true},
          {"array too long",
           R"(["n","k","h",1,null,null,"prefer",null,null,null,false,null,false,null,null,1])",
           false},
      });
  // The reader leaves the value as it is; trimming belongs to the merging of the form. The unknown
  // key `x` is skipped and does not come back when the body is written.
  auto body = read_conn_body(j(R"({"name":" n ","kind":"postgres","host":"h","port":5432,"x":1})"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name, " n ");  // kept exactly as stored
  EXPECT_EQ(body->tls, "prefer");
  EXPECT_TRUE(body->options.is_null());
  EXPECT_FALSE(body->soft_read_only);
  EXPECT_EQ(
      to_text(conn_body_json(*body)),
      R"({"name":" n ","kind":"postgres","host":"h","port":5432,"database":null,"tunnelId":null,"tls":"prefer","options":null,"readUser":null,"readPassword":null,"softReadOnly":false,"writeUser":null,"hasWritePassword":false,"pinnedCert":null,"esApiKey":null})");

  // A stored tunnel must state its `auth`, unlike the form, where a value that isn't recognised
  // falls back to "password". Unknown keys are skipped here too.
  expect_readability<TunnelBody>(
      read_tunnel_body,
      {
          {"array without the optionals", R"(["t","h",22,"u","key"])", true},
          {"no auth", R"({"name":"t","host":"h","port":22,"user":"u"})", false},
          {"extra key", R"({"name":"t","host":"h","port":22,"user":"u","auth":"x","y":1})", true},
      });
  EXPECT_NE(read_tunnel_body(j(R"({"name":"t","host":"h","port":22,"user":"u"})"))
                .error()
                .message.find("missing field `auth`"),
            std::string::npos);
}

// Builds a form with a name, a host and a port. `extra` is pasted in before the closing brace and
// so has to begin with a comma, as in `,"readUser":""`. The spaces around name and host are there
// to be trimmed.
Json form(std::string_view extra = "") {
  return j(std::string(R"({"name":" db ","host":" h ","port":3306)") + std::string(extra) + "}");
}

TEST(ConnectionForm, ValidationInOrder) {
  struct Case {
    const char* form;
    const char* message;
  };
  // Just the first fault is reported: the name goes before the type, and the type before the host,
  // since the "MySQL" case has no host either. Types match exactly, without trimming or folding
  // case. The port has to be a whole number from 1 to 65535, so "5432" in quotes is refused like
  // 5432.5.
  const Case cases[] = {
      {R"({"name":"  ","host":"h","port":1})", "The connection needs a name"},
      {R"({"host":"h","port":1})", "The connection needs a name"},
      {R"({"name":"n","kind":"MySQL","port":1})", "Unknown database type"},
      {R"({"name":"n","kind":" mysql","host":"h","port":1})", "Unknown database type"},
      {R"({"name":"n","host":"\t","port":1})", "Host is required"},
      {R"({"name":"n","host":"h","port":0})", "Invalid port"},
      {R"({"name":"n","host":"h","port":65536})", "Invalid port"},
      {R"({"name":"n","host":"h","port":-1})", "Invalid port"},
      {R"({"name":"n","host":"h","port":5432.5})", "Invalid port"},
      {R"({"name":"n","host":"h","port":"5432"})", "Invalid port"},
      {R"({"name":"n","host":"h"})", "Invalid port"},
  };
  English english;
  for (const auto& c : cases) {
    // Nothing is stored yet and no secrets come with the form, as for a new connection.
    auto got = merge_conn_form(j(c.form), nullptr, {}, {});
    ASSERT_FALSE(got) << c.form;
    EXPECT_EQ(got.error().code, "bad_request");
    EXPECT_EQ(got.error().message, c.message) << c.form;
  }
  // Name and host are trimmed on the way in, and a form without a type is taken as mysql.
  auto ok = merge_conn_form(form(), nullptr, {}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.name, "db");
  EXPECT_EQ(ok->body.host, "h");
  EXPECT_EQ(ok->body.kind, "mysql");
}

TEST(ConnectionForm, SecretsAccountsAndOptions) {
  // The body's own `write_user` and `has_write_password` are left unset here, so the checks below
  // can show where they come from.
  ConnBody stored;
  stored.database = "old";
  stored.read_user = "reader";
  stored.read_password = "rp";
  stored.es_api_key = "key";
  stored.options = j(R"({"srv":true})");
  ConnWrite stored_write{"writer", "wp"};

  // Nothing given keeps every secret; the database follows the form.
  auto kept = merge_conn_form(form(), j("{}"), stored, stored_write);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body.read_password, "rp");
  EXPECT_EQ(kept->write.write_password, "wp");
  EXPECT_EQ(kept->body.es_api_key, "key");
  EXPECT_EQ(kept->body.read_user, "reader");
  // Leaving out the database clears it, while leaving out the read user keeps "reader". The two
  // fields follow different rules, which matters to a caller that sends part of a form.
  EXPECT_FALSE(kept->body.database);
  EXPECT_EQ(kept->body.options, j(R"({"srv":true})"));
  // The body repeats the user of the write account and whether it has a password, derived from the
  // write part on each merge. That lets the two be shown without opening the password.
  EXPECT_TRUE(kept->body.has_write_password);
  EXPECT_EQ(kept->body.write_user, "writer");

  // Empty clears, spaces are kept, a non-string keeps.
  auto changed = merge_conn_form(form(R"(,"readUser":"","options":{"apiKey":"x","a":1})"),
                                 j(R"({"writePassword":"","readPassword":" p ","esApiKey":5})"),
                                 stored, stored_write);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->write.write_password);
  EXPECT_FALSE(changed->body.has_write_password);
  EXPECT_EQ(changed->body.read_password, " p ");
  EXPECT_FALSE(changed->body.read_user);
  EXPECT_EQ(changed->body.es_api_key, "key");
  // Options given as an object replace the stored ones whole, so `srv` is gone, and `apiKey` is
  // dropped from them.
  EXPECT_EQ(changed->body.options, j(R"({"a":1})"));
  // Options that aren't an object are ignored, and the stored ones stay.
  auto array_options = merge_conn_form(form(R"(,"options":[1])"), nullptr, stored, stored_write);
  EXPECT_EQ(array_options->body.options, j(R"({"srv":true})"));
}

TEST(ConnectionForm, SoftReadOnlyFollowsTheWriteAccount) {
  // A write account without a read account is copied into the read side, and the flag records that
  // the copy isn't an account of its own.
  auto first =
      merge_conn_form(form(R"(,"writeUser":"admin")"), j(R"({"writePassword":"w1"})"), {}, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->body.soft_read_only);
  EXPECT_EQ(first->body.read_user, "admin");
  EXPECT_EQ(first->body.read_password, "w1");

  // The stored read user is by now "admin", but the flag marks it as a copy. So it follows the
  // write account, and the new password reaches both sides; otherwise reading would go on with the
  // old "w1".
  auto second = merge_conn_form(form(), j(R"({"writePassword":"w2"})"), first->body, first->write);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->body.soft_read_only);
  EXPECT_EQ(second->body.read_password, "w2");

  // Naming a read user of its own ends the copying. The copied password has to go with it, or
  // "reader" would be paired with the password of the write account.
  auto own = merge_conn_form(form(R"(,"readUser":"reader")"), j("{}"), second->body, second->write);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->body.soft_read_only);
  EXPECT_EQ(own->body.read_user, "reader");
  EXPECT_FALSE(own->body.read_password);  // the copied one is gone

  // Without a write account there is nothing to copy, so the flag stays off.
  auto nothing = merge_conn_form(form(), nullptr, {}, {});
  EXPECT_FALSE(nothing->body.soft_read_only);
  EXPECT_FALSE(nothing->body.read_user);
}

TEST(TunnelForm, MergeRules) {
  English english;
  struct PortCase {
    const char* port;
    int expected;
  };
  // A port that is out of range, fractional, in quotes or null becomes 22 and is not refused, the
  // opposite of the connection form.
  for (const auto& c : std::initializer_list<PortCase>{{"2222", 2222},
                                                       {"0", 22},
                                                       {"70000", 22},
                                                       {"-1", 22},
                                                       {"22.5", 22},
                                                       {"\"2222\"", 22},
                                                       {"null", 22}}) {
    auto t = merge_tunnel_form(
        j(std::string(R"({"name":"t","host":"h","user":"u","port":)") + c.port + "}"), nullptr, {});
    ASSERT_TRUE(t) << c.port;
    EXPECT_EQ(t->port, c.expected) << c.port;
  }
  // The way to sign in has to match exactly. "Key" and " key" are not taken for "key" and end up
  // as "password", as does null.
  for (const char* auth : {R"("Key")", R"(" key")", "null"}) {
    auto t = merge_tunnel_form(
        j(std::string(R"({"name":"t","host":"h","user":"u","auth":)") + auth + "}"), nullptr, {});
    EXPECT_EQ(t->auth, "password") << auth;
  }
  // Name, host and user are checked in this order: the first form lacks the user as well and the
  // second one too, yet each reports just its first fault.
  EXPECT_EQ(merge_tunnel_form(j(R"({"host":"h"})"), nullptr, {}).error().message,
            "The tunnel needs a name");
  EXPECT_EQ(merge_tunnel_form(j(R"({"name":"t"})"), nullptr, {}).error().message,
            "Host is required");
  EXPECT_EQ(merge_tunnel_form(j(R"({"name":"t","host":"h"})"), nullptr, {}).error().message,
            "User name is required");

  // All three secrets and the host key are set, so that each check below can tell keeping from
  // clearing.
  TunnelBody stored;
  stored.password = "pw";
  stored.private_key = "KEY";
  stored.passphrase = "pp";
  stored.host_key = "SHA256:x";
  const Json base = j(R"({"name":"t","host":"h","user":"u","auth":"key"})");
  // The form doesn't mention the host key and the secrets are empty, so all four stored values
  // stay.
  auto kept = merge_tunnel_form(base, j("{}"), stored);
  EXPECT_EQ(kept->password, "pw");
  EXPECT_EQ(kept->private_key, "KEY");
  EXPECT_EQ(kept->passphrase, "pp");
  EXPECT_EQ(kept->host_key, "SHA256:x");
  // A null host key clears it. A private key of nothing but blanks counts as empty and clears too,
  // whereas a connection's password keeps its spaces. The passphrase isn't mentioned and stays.
  auto cleared = merge_tunnel_form(j(R"({"name":"t","host":"h","user":"u","hostKey":null})"),
                                   j(R"({"password":"","privateKey":" \n "})"), stored);
  EXPECT_FALSE(cleared->password);
  EXPECT_FALSE(cleared->private_key);
  EXPECT_EQ(cleared->passphrase, "pp");
  EXPECT_FALSE(cleared->host_key);
  // A real key is stored as sent, final line break included: blanks matter only for deciding
  // whether there is a key at all.
  auto replaced = merge_tunnel_form(base, j(R"({"privateKey":"NEW\n"})"), stored);
  EXPECT_EQ(replaced->private_key, "NEW\n");
}

}  // namespace
}  // namespace rz
