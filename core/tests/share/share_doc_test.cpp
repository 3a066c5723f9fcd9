// The share rules: a share request read into a document, the document's
// text read back, whose access was lowered, which copies of a stored
// document this computer trusts, and the role ceiling over all of them.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/sharing.h"
#include "core/team/policy.h"
#include "core/tests/share/share_fixture.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"

namespace rz {
namespace {

using testing::connection;

// Checks the share rules as tables of cases. A request passes through the conn.share parameter row
// into parse_share_request, a stored text through read_share_doc, and both results are compared as
// the text share_doc_text writes. Access levels are then computed on workspaces built in memory,
// where the cloud's role and the trusted role can differ. The last test also writes rows into the
// objects table, because object_member_access finds the sealed copy there. It and the request test
// share the team built here: three active members and one who is only invited.
Workspace members_ws() {
  Workspace ws = Workspace::default_personal();
  ws.id = "w1";
  ws.team = true;
  ws.me = Me{"m-me", "dev", "me@example.com", "u-me", false};
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"m-me", "active"}, {"m-ann", "active"}, {"m-bob", "active"}, {"m-inv", "invited"}}) {
    MemberRec m;
    m.id = id;
    m.email = id.substr(2) + "@example.com";
    m.role_id = "dev";
    m.status = status;
    ws.members.push_back(m);
  }
  return ws;
}

// A share request as conn.share's declarations read it; the forms the
// table refuses first read here as absent.
ReadParams share_request(Json params) {
  const MethodEntry* row = find_method("conn.share");
  return ReadParams(row->params, row->members, std::move(params));
}

// A refusal reports one error only. "all" is judged before the members, so "owner" together with
// the unknown m-zed gives the "all" error. The members are judged in the order they were written:
// the same two bad entries, m-bob as "admin" and m-zed, give the level error or the member error
// depending on which comes first.
TEST(ShareRules, RequestsBecomeDocumentsOrTheFirstError) {
  const Workspace ws = members_ws();
  const std::string all_err = "Sharing with everyone is read-only or read-write";
  const std::string level_err = "A share is read-only or read-write";
  const std::string member_err = "You can only share with members of the team";
  struct Case {
    Json params;
    const char* doc;    // the document's text, or null when refused
    std::string error;  // the English refusal
  };
  // Values that are not strings count as absent, both for "all" and for a single member, and an
  // empty "all" means the same as null. Levels are matched by case, so "READ" is refused. A member
  // at "none" and the caller's own id (m-me) are dropped without an error, while the invited m-inv
  // is refused like a stranger. The document lists its members sorted, whatever the order of the
  // request.
  const Case cases[] = {
      {Json::object(), R"({"all":null,"members":{}})", ""},
      {Json{{"all", ""}}, R"({"all":null,"members":{}})", ""},
      {Json{{"all", nullptr}, {"members", 5}}, R"({"all":null,"members":{}})", ""},
      {Json{{"all", 3}}, R"({"all":null,"members":{}})", ""},
      {Json{{"all", "read"}}, R"({"all":"read","members":{}})", ""},
      {Json{{"all", "READ"}}, nullptr, all_err},
      {Json{{"all", "owner"}, {"members", {{"m-zed", "read"}}}}, nullptr, all_err},
      {Json{{"members", {{"m-bob", "write"}, {"m-ann", "read"}}}},
       R"({"all":null,"members":{"m-ann":"read","m-bob":"write"}})", ""},
      {Json{{"members", {{"m-bob", 5}, {"m-ann", "none"}, {"m-me", "write"}}}},
       R"({"all":null,"members":{}})", ""},
      {Json{{"members", {{"m-bob", "admin"}, {"m-zed", "read"}}}}, nullptr, level_err},
      {Json{{"members", {{"m-zed", "read"}, {"m-bob", "admin"}}}}, nullptr, member_err},
      {Json{{"members", {{"m-inv", "read"}}}}, nullptr, member_err},
  };
  // The refusals are compared word for word in English, so the language has to be fixed before the
  // first case runs.
  set_ui_lang(Lang::en);
  for (const auto& c : cases) {
    auto doc = parse_share_request(share_request(c.params), ws);
    if (c.doc) {
      ASSERT_TRUE(doc) << to_text(c.params) << ": " << doc.error();
      EXPECT_EQ(share_doc_text(*doc), c.doc) << to_text(c.params);
    } else {
      ASSERT_FALSE(doc) << to_text(c.params);
      EXPECT_EQ(doc.error().code, "bad_request");
      EXPECT_EQ(doc.error().message, c.error) << to_text(c.params);
    }
  }
  // Leaves the language at zh, so that the English chosen above does not carry over into later
  // tests.
  set_ui_lang(Lang::zh);
}

// The reader is lenient about form and strict about content. It takes leading white space, unknown
// keys, a missing "all", a level written as {"read":null} and the whole document as an array of
// "all" and members. It refuses a missing "members", a repeated key, an unknown level, {"read":1}
// and text after the end.
TEST(ShareRules, DocumentTextsReadBackOrAreUnreadable) {
  struct Case {
    const char* text;
    const char* doc;  // null: unreadable
  };
  const Case cases[] = {
      {R"({"all":null,"members":{}})", R"({"all":null,"members":{}})"},
      {" \n{\"members\":{\"b\":\"write\",\"a\":{\"read\":null}},\"x\":[1]}",
       R"({"all":null,"members":{"a":"read","b":"write"}})"},
      {R"(["read",{"a":"write"}])", R"({"all":"read","members":{"a":"write"}})"},
      {R"({"all":"write"})", nullptr},
      {R"({"members":{},"members":{}})", nullptr},
      {R"({"all":"read","all":null,"members":{}})", nullptr},
      {R"({"all":"READ","members":{}})", nullptr},
      {R"({"all":{"read":1},"members":{}})", nullptr},
      {R"({"members":{}} x)", nullptr},
      {R"(["read"])", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = read_share_doc(c.text);
    if (c.doc) {
      ASSERT_TRUE(doc) << c.text;
      // Comparing the rewritten text also pins the order: members read as b, a come out as a, b.
      EXPECT_EQ(share_doc_text(*doc), c.doc);
    } else {
      EXPECT_FALSE(doc) << c.text;
    }
  }
}

TEST(ShareRules, LoweredMembersAreThoseWhoFellOrLeft) {
  const AccessMap old_map{
      {"a", Access::write}, {"b", Access::read}, {"c", Access::read}, {"d", Access::write}};
  const AccessMap new_map{{"a", Access::read}, {"c", Access::write}, {"d", Access::write}};
  // "a" fell from write to read and "b" is gone from the new map, so both count. "c" rose and "d"
  // stayed the same, so neither does.
  EXPECT_EQ(lowered_members(old_map, new_map), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(lowered_members(new_map, new_map).empty());
}

// Which stored copy of a document decides: the sealed one where it opens;
// the plain copies, which the cloud could have written, only for a
// connection handed over or never shared; and never beyond the role.
class ShareTrust : public testing::ShareFixture {
 protected:
  // Writes the row directly, with an empty sealed_read, since these tests need only the id, the
  // epoch and the meta. The temporary string from to_text lives until exec returns, which keeps
  // the view into it valid.
  void store_meta(const WorkspaceObject& obj, const Json& meta) {
    ASSERT_TRUE(core->store->exec(
        "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, version, updated_at, "
        "updated_by, meta) VALUES (?, ?, ?, 'connection', ?, '', 1, '', '', ?)",
        {std::string_view(kWs), std::string_view(obj.id), std::string_view(obj.env_id), obj.epoch,
         std::string_view(to_text(meta))}));
  }
};

// For an object of someone else, the usable level is the lowest of three: the share, the role the
// cloud states (an Admin counts as write) and the role trusted here. A write share with cloud role
// write and trusted role read therefore gives read. The cloud can lower access on its own but
// cannot raise it.
TEST(ShareRules, SharedCopiesGateUseOnlyUpToTheTrustedRole) {
  struct Case {
    const char* what;
    Access role;     // the member's role for the environment, as the cloud says
    bool admin;      // the cloud's Admin flag
    Access trusted;  // what the role policy trusted here gives (write: built in)
    bool owned;
    const char* type;
    std::optional<std::string> share;
    // What object_access, usable_object_access and use_access must return, in this order. They
    // part for the member's own connection: it is usable at write although nothing is trusted
    // here, yet use_access still stops at the cloud's role, read.
    Access shown, usable, used;
  };
  const Case cases[] = {
      {"write shared to a reader", Access::read, false, Access::read, false, "connection", "write",
       Access::write, Access::read, Access::read},
      {"shared where the role sees nothing", Access::none, false, Access::none, false, "connection",
       "read", Access::read, Access::none, Access::none},
      {"within the role", Access::write, false, Access::write, false, "connection", "read",
       Access::read, Access::read, Access::read},
      {"an Admin's role is write", Access::none, true, Access::write, false, "connection", "write",
       Access::write, Access::write, Access::write},
      {"the cloud raised the role", Access::write, false, Access::read, false, "connection",
       "write", Access::write, Access::read, Access::read},
      {"the cloud made the member an Admin", Access::none, true, Access::read, false, "connection",
       "write", Access::write, Access::read, Access::read},
      {"the cloud lowered the role", Access::read, false, Access::write, false, "connection",
       "write", Access::write, Access::read, Access::read},
      {"nothing trusted here", Access::write, false, Access::none, false, "connection", "write",
       Access::write, Access::none, Access::none},
      {"own connection, nothing trusted", Access::read, false, Access::none, true, "connection",
       std::nullopt, Access::write, Access::write, Access::read},
      {"not shared", Access::write, false, Access::write, false, "connection", std::nullopt,
       Access::none, Access::none, Access::none},
      {"a tunnel where the role sees nothing", Access::none, false, Access::none, false, "tunnel",
       "read", Access::read, Access::none, Access::none},
  };
  for (const Case& c : cases) {
    Workspace ws;
    ws.team = true;
    ws.me = Me{"m-me", "dev", "me@example.com", "u-me", c.admin};
    ws.envs = {EnvRec{.id = "e1", .name = "Prod"}};
    ws.roles = {RoleRec{.id = "dev", .name = "Dev", .access = {{"e1", c.role}}}};
    TrustedRole trusted;
    // A role without access is modelled as a missing entry for e1, not as an entry that says none.
    if (c.trusted != Access::none) trusted.access["e1"] = c.trusted;
    WorkspaceObject obj{.id = "c1", .env_id = "e1", .type = c.type};
    obj.meta = ObjMeta{.owner = c.owned ? "m-me" : "m-other", .share = c.share};
    EXPECT_EQ(object_access(ws, obj), c.shown) << c.what;
    EXPECT_EQ(usable_object_access(ws, trusted, obj), c.usable) << c.what;
    EXPECT_EQ(use_access(ws, trusted, obj), c.used) << c.what;
    // A saved pipeline of that connection is never more usable than it.
    WorkspaceObject pipe{.id = "p1", .env_id = "e1", .type = "pipeline"};
    pipe.meta = ObjMeta{.owner = "m-other", .parent = "c1"};
    // The pipeline names its connection only by the parent id, so both must be in the workspace
    // for that link to be followed.
    ws.objects = {obj, pipe};
    EXPECT_LE(usable_object_access(ws, trusted, pipe), c.usable) << c.what;
  }
  // A personal workspace has no role policy: its one person writes.
  Workspace personal;
  personal.envs = {EnvRec{.id = "e1", .name = "Prod"}};
  WorkspaceObject obj{.id = "c1", .env_id = "e1", .type = "connection"};
  // An empty trusted role and an object without owner or share do not hold a personal workspace
  // back.
  EXPECT_EQ(use_access(personal, TrustedRole{}, obj), Access::write);
}

TEST_F(ShareTrust, SealedCopiesDecideAndPlainOnesOnlyWhereAllowed) {
  Workspace ws = members_ws();
  // The key, the sealed texts and the stored rows all use kWs, so the workspace must carry that id
  // instead of "w1".
  ws.id = kWs;
  const auto write_key = seal::SecretBytes::random(32);
  // Only "c-sealed" gets a key, and only for epoch 1. "c-nokey" has none, so its sealed copy
  // cannot be opened.
  ASSERT_TRUE(save_key(*core, kWs, "c-sealed", "write", 1, write_key));
  ShareDoc sealed_doc;
  sealed_doc.members["m-ann"] = Access::read;
  const std::string sealed = seal_share_doc_with(write_key, kWs, "c-sealed", 1, sealed_doc);
  // Sealed with the right key but for epoch 2, while connection() gives the object epoch 1. The
  // epoch alone makes this copy unacceptable.
  const std::string other_epoch = seal_share_doc_with(write_key, kWs, "c-sealed", 2, sealed_doc);

  // The plain copies always claim more than was sealed.
  const Json plain_shares = {{"m-ann", "write"}, {"m-bob", "write"}};
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> sealed;
    Json shares;
    std::optional<std::string> share_all, transfer_from;
    std::optional<AccessMap> want;  // none: untrusted
  };
  // In the last column {} is an empty optional, meaning no copy could be trusted, while
  // AccessMap{} is a trusted answer that nobody has a share. In the first case the sealed copy
  // wins outright: m-bob and the plain "write" for everyone leave no trace in the result.
  const Case cases[] = {
      {"the sealed copy opens",
       "c-sealed",
       sealed,
       plain_shares,
       "write",
       {},
       AccessMap{{"m-ann", Access::read}}},
      {"a sealed copy of another epoch", "c-sealed", other_epoch, plain_shares, {}, {}, {}},
      {"sealed, but the key is not here", "c-nokey", sealed, plain_shares, {}, {}, {}},
      {"plain copies alone", "c-plain", {}, plain_shares, {}, {}, {}},
      {"plain share with everyone alone", "c-plain", {}, Json::object(), "read", {}, {}},
      {"never shared", "c-plain", {}, Json::object(), {}, {}, AccessMap{}},
      // Handed over: the plain copies are taken, but the role still caps them.
      {"handed over",
       "c-plain",
       {},
       plain_shares,
       {},
       "m-old",
       AccessMap{{"m-ann", Access::write}, {"m-bob", Access::read}}},
  };
  PolicyDoc policy;
  policy.roles["dev"].access["e1"] = Access::write;
  policy.roles["viewer"].access["e1"] = Access::read;
  // m-bob is a viewer, so after a handover his plain "write" is cut to read, while m-ann keeps
  // write through dev.
  policy.members = {{"m-ann", "dev"}, {"m-bob", "viewer"}, {"m-me", "dev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)core->store->exec("DELETE FROM objects");
    WorkspaceObject obj =
        connection(c.id, "e1", "m-me", Json{{"name", "db"}}, c.shares, c.share_all);
    obj.meta->transfer_from = c.transfer_from;
    Json meta = obj_meta_json(*obj.meta);
    // The sealed copy goes only into the stored JSON, not into obj.meta, so object_member_access
    // can get it from the store alone.
    meta["sealedShares"] = c.sealed ? Json(*c.sealed) : Json(nullptr);
    // Several cases reuse the same id, which is why the table is emptied before each row is
    // written.
    store_meta(obj, meta);
    ws.objects = {obj};
    const auto access = object_member_access(*core, ws, policy, obj);
    EXPECT_EQ(access, c.want);
  }
}

}  // namespace
}  // namespace rz
