// The method table (names, exact lookup, declared fields), the parameter
// kinds the arms read with, and the two real helpers
// beside the handler placeholders (the approval answer reader and the
// task-outcome mapping). None of this needs a Core; what the arms answer is
// checked against a real core in dispatcher_test.cpp.
#include "core/runtime/method_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/agent/agent.h"
#include "core/runtime/params.h"

namespace rz {
namespace {

TEST(MethodTable, NamesAreUniqueAndFieldsNamed) {
  auto table = method_table();
  // Pins the size of the table: adding or removing a method means changing this number too.
  ASSERT_EQ(table.size(), 150u);
  std::set<std::string_view> unique;
  for (const MethodEntry& e : table) {
    SCOPED_TRACE(e.name);
    // insert reports false in second when the name is already in the set, so a repeated name fails
    // at its second row.
    EXPECT_TRUE(unique.insert(e.name).second);
    ASSERT_NE(e.arm, nullptr);
    EXPECT_FALSE(e.answer.empty());
    std::set<std::string_view> keys;
    for (const Field& f : e.params) {
      // Only the whole parameters go without a key of their own.
      EXPECT_EQ(f.key().empty(), f.kind == Kind::whole);
      // The keys must be unique within one method. The set is made anew for each row, so different
      // methods may share a key such as "connId".
      if (!f.key().empty()) {
        EXPECT_TRUE(keys.insert(f.key()).second) << f.key();
      }
    }
  }
}

TEST(MethodTable, FindsExactNamesOnly) {
  for (const MethodEntry& e : method_table()) {
    const MethodEntry* found = find_method(e.name);
    ASSERT_NE(found, nullptr) << e.name;
    // Compares addresses, not contents: the lookup must answer the table's own row, and the row
    // for this very name.
    EXPECT_EQ(found, &e) << e.name;
    // A copy of the name, not the table's own text, must match too.
    EXPECT_EQ(find_method(std::string(e.name)), &e) << e.name;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so "app.state\0x" is eleven characters; read as a C
  // string it would end at the zero byte and match "app.state". The other misses differ by a
  // space, a letter's case, one letter too few or too many, or are just the front part of a name.
  for (std::string_view miss :
       {"run "sv, " run"sv, "tabs.loa"sv, "tabs.loadd"sv, "App.state"sv, "app.State"sv,
        "app.state\0x"sv, ""sv, "speech."sv, "speech.*"sv, "team.audit.exp"sv, "mcp"sv}) {
    EXPECT_EQ(find_method(miss), nullptr) << '"' << miss << '"';
  }
}

// One row: params, a key, and what each kind reads for it.
struct KindCase {
  const char* what;
  Json params;
  std::optional<std::string> str;  // param_str; none = refused
  // Unlike text, this one is also none for an empty text: "" reads as not given.
  std::optional<std::string> opt_str;
  std::optional<std::string> text;
  std::optional<bool> switch_value;  // none = the default
  // A whole number from 0 to 2^64-1, in integer or float form; none for anything else.
  std::optional<std::uint64_t> count;
  // The member as it stands, whatever its type, and null when it is absent.
  Json copy;
};

TEST(ParamKinds, ReadEachKindOrFallBack) {
  // The messages compared below are the English ones. The destructor puts the former language back
  // on every way out, including an ASSERT that returns early.
  struct English {
    // A member's initialiser runs before the constructor's body, so this holds the language from
    // before the change.
    Lang before = ui_lang();
    English() { set_ui_lang(Lang::en); }
    ~English() { set_ui_lang(before); }
  } english;
  const Json null = nullptr;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // In the rows, {} stands for none. Numbers count by value, not by spelling: 1e3 reads as 1000
  // and -0.0 as 0. 2^64-1 still fits, while 2^64 is parsed as a float and is past the range, so it
  // reads as none instead of wrapping to 0. Params that are no object behave as if the key were
  // absent.
  const KindCase cases[] = {
      {"params null", Json(nullptr), {}, {}, {}, {}, {}, null},
      {"params array", Json::array({"k", 1}), {}, {}, {}, {}, {}, null},
      {"params number", Json(5), {}, {}, {}, {}, {}, null},
      {"params string", Json("k"), {}, {}, {}, {}, {}, null},
      {"key absent", Json{{"K", "x"}}, {}, {}, {}, {}, {}, null},
      {"text", Json{{"k", "abc"}}, "abc", "abc", "abc", {}, {}, "abc"},
      {"empty text", Json{{"k", ""}}, "", {}, "", {}, {}, ""},
      {"text as number", Json{{"k", 5}}, {}, {}, {}, {}, 5, 5},
      {"explicit null", Json{{"k", nullptr}}, {}, {}, {}, {}, {}, null},
      {"switch true", Json{{"k", true}}, {}, {}, {}, true, {}, true},
      {"switch false", Json{{"k", false}}, {}, {}, {}, false, {}, false},
      {"switch as text", Json{{"k", "true"}}, "true", "true", "true", {}, {}, "true"},
      {"switch as 1", Json{{"k", 1}}, {}, {}, {}, {}, 1, 1},
      {"count 0", Json{{"k", 0}}, {}, {}, {}, {}, 0, 0},
      {"count -1", Json{{"k", -1}}, {}, {}, {}, {}, {}, -1},
      {"count 2.5", Json{{"k", 2.5}}, {}, {}, {}, {}, {}, 2.5},
      {"count as text", Json{{"k", "300"}}, "300", "300", "300", {}, {}, "300"},
      {"count 1e3", Json::parse(R"({"k":1e3})"), {}, {}, {}, {}, 1000, 1000.0},
      {"count 2^64-1", Json::parse(R"({"k":18446744073709551615})"), {}, {}, {}, {}, max, max},
      {"count 2^64",
       Json::parse(R"({"k":18446744073709551616})"),
       {},
       {},
       {},
       {},
       {},
       18446744073709551616.0},
      {"count 1e30", Json::parse(R"({"k":1e30})"), {}, {}, {}, {}, {}, 1e30},
      {"count -0.0", Json::parse(R"({"k":-0.0})"), {}, {}, {}, {}, 0, -0.0},
      {"object value", Json{{"k", {{"a", 1}}}}, {}, {}, {}, {}, {}, Json{{"a", 1}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto str = param_str(c.params, "k");
    if (c.str) {
      ASSERT_TRUE(str.has_value());
      EXPECT_EQ(*str, *c.str);
    } else {
      // Absent or null is missing; a value of another form is named.
      const Json* k = member(c.params, "k");
      ASSERT_FALSE(str.has_value());
      EXPECT_EQ(str.error().code, "bad_request");
      // For {"k":5} the message is "k: expected a text", while {"k":null} and a missing key both
      // give "missing k".
      EXPECT_EQ(str.error().message,
                k && !k->is_null() ? "k: expected a text" : std::string("missing k"));
    }
    EXPECT_EQ(param_opt_str(c.params, "k"), c.opt_str);
    EXPECT_EQ(param_text(c.params, "k"), c.text);
    // Both defaults are tried because a value that is no boolean must hand back the caller's
    // default: the text "true" gives false here and true in the next line.
    EXPECT_EQ(param_switch(c.params, "k", false), c.switch_value.value_or(false));
    EXPECT_EQ(param_switch(c.params, "k", true), c.switch_value.value_or(true));
    EXPECT_EQ(param_count(c.params, "k"), c.count);
    EXPECT_EQ(param_copy(c.params, "k"), c.copy);
  }
}

// Every row declares what its handler reads: a handler that takes the whole
// parameters names the members it reads (or says why it reads none), so
// that the table checks them and the reference prints them; a member's
// path hangs under a declared object or list, and each part of a
// declaration fits its form.
TEST(MethodTable, EveryRowDeclaresWhatItsHandlerReads) {
  for (const MethodEntry& e : method_table()) {
    SCOPED_TRACE(e.name);
    const bool whole =
        std::ranges::any_of(e.params, [](const Field& f) { return f.kind == Kind::whole; });
    if (whole) {
      // On two booleans, not-equal means exactly one holds: a row lists its members or gives the
      // reason it has none, never both and never neither.
      EXPECT_NE(e.members.empty(), e.unread.empty()) << "members, or why there are none";
    } else {
      // Without the whole parameters, members only say what a handler
      // reads inside a parameter the arm hands it.
      EXPECT_TRUE(e.unread.empty());
      // A dot in the key means that the member lies inside a parameter. A key without one would be
      // a parameter of its own and belongs in params.
      for (const Field& f : e.members) EXPECT_NE(f.key().find('.'), std::string_view::npos);
    }
    // Filled from params and members before the parents are looked up, so a child may be declared
    // ahead of its parent. It also catches a member that repeats a parameter's key.
    std::set<std::string> declared;
    for (const Field& f : e.params) declared.insert(std::string(f.key()));
    for (const Field& f : e.members) {
      SCOPED_TRACE(f.key());
      EXPECT_EQ(f.kind, Kind::member);
      EXPECT_TRUE(declared.insert(std::string(f.key())).second) << "declared twice";
    }
    for (const std::span<const Field> fields : {e.params, e.members}) {
      for (const Field& f : fields) {
        SCOPED_TRACE(f.key());
        std::string key(f.key());
        // The last dot splits off the direct parent. For "form.rows[].op" that is "form.rows[]",
        // which counts as declared when either it or "form.rows", without the two brackets, is.
        if (auto dot = key.rfind('.'); dot != std::string::npos) {
          std::string parent = key.substr(0, dot);
          EXPECT_TRUE(
              declared.contains(parent) ||
              (parent.ends_with("[]") && declared.contains(parent.substr(0, parent.size() - 2))))
              << "no declaration of " << parent;
        }
        // A list of allowed values is compared with a text, so on another type it would have no
        // meaning. The checks below tie length limits, ranges and others_taken to their types in
        // the same way.
        if (!f.allowed().empty()) {
          EXPECT_EQ(f.type, Type::text);
        }
        if (f.max_length) {
          EXPECT_TRUE(f.type == Type::text || f.type == Type::texts);
        }
        if (f.has_range) {
          EXPECT_TRUE(f.type == Type::whole || f.type == Type::integer);
          EXPECT_LE(f.min, f.max);
        }
        if (f.others_taken) {
          EXPECT_EQ(f.type, Type::object);
        }
      }
    }
  }
}

// The table's check over a small declaration: each case is the params and
// the message of the refusal (empty: accepted).
TEST(ParamChecks, RefuseBadFormsNamingTheMember) {
  const Lang lang = ui_lang();
  set_ui_lang(Lang::en);
  auto text_field = [](const char* key) {
    Field f;
    // Copies at most one byte less than key_text holds, so its last byte is left as the Field had
    // it and a longer key is cut.
    std::strncpy(f.key_text, key, sizeof f.key_text - 1);
    f.kind = Kind::member;
    return f;
  };
  auto of = [&](const char* key, Type type) {
    Field f = text_field(key);
    f.type = type;
    return f;
  };
  // A key is a path: a dot steps into an object, "[]" stands for each element of a list and "*"
  // for each member of an object whatever its name. The small form covers every modifier the cases
  // need: need, range, one_of, len, others_ignored, not_null and lenient.
  const Field fields[] = {
      of("form", Type::object).need(),
      of("form.port", Type::whole).range(1, 65535),
      of("form.tls", Type::text).one_of("prefer|require|disable"),
      of("form.name", Type::text).len(5),
      of("form.tags", Type::texts).len(3),
      of("form.rows", Type::list),
      of("form.rows[].op", Type::text).one_of("=|in"),
      of("form.access", Type::object),
      of("form.access.*", Type::text).one_of("read|write"),
      of("form.meta", Type::object).others_ignored(),
      of("form.meta.on", Type::switch_),
      of("form.days", Type::integer).range(0, 10).not_null(),
      of("limit", Type::whole).range(1, 100).lenient(),
  };
  struct Case {
    const char* what;
    Json params;
    std::string refusal;
  };
  // The required object with nothing in it is the smallest input that passes, as no member inside
  // it is required.
  const Json ok = {{"form", Json::object()}};
  // The length counts characters, not bytes: the five Chinese characters pass len(5) although they
  // take fifteen bytes, and six are refused. A whole field takes 22.0, but an integer field
  // refuses 3.0 for how it is written. Null counts as absent except under not_null. The messages
  // give the real place instead of the pattern, so "rows[].op" becomes "form.rows[1].op", counted
  // from 0, and "access.*" becomes "form.access.e2".
  const Case cases[] = {
      {"least form", ok, ""},
      {"all good",
       {{"form",
         {{"port", 5432},
          {"tls", "require"},
          {"name", "名字五个字"},
          {"tags", {"a", "bc"}},
          {"rows", {{{"op", "in"}}, {{"op", nullptr}}}},
          {"access", {{"e1", "read"}}}}},
        {"limit", 50}},
       ""},
      {"a float holding a whole number", {{"form", {{"port", 22.0}}}}, ""},
      {"null counts as absent", {{"form", {{"port", nullptr}, {"tls", nullptr}}}}, ""},
      {"params no object", Json::array({1}), "missing form"},
      {"required absent", {{"limit", 5}}, "missing form"},
      {"required of another form", {{"form", "x"}}, "form: expected an object"},
      {"port too big",
       {{"form", {{"port", 70000}}}},
       "form.port: expected a whole number from 1 to 65535"},
      {"port zero",
       {{"form", {{"port", 0}}}},
       "form.port: expected a whole number from 1 to 65535"},
      {"port as text",
       {{"form", {{"port", "22"}}}},
       "form.port: expected a whole number from 1 to 65535"},
      {"port a fraction",
       {{"form", {{"port", 22.5}}}},
       "form.port: expected a whole number from 1 to 65535"},
      {"port beyond 2^63", Json::parse(R"({"form":{"port":18446744073709551615}})"),
       "form.port: expected a whole number from 1 to 65535"},
      {"not an allowed value",
       {{"form", {{"tls", "always"}}}},
       "form.tls: expected one of prefer, require or disable"},
      {"allowed values are exact",
       {{"form", {{"tls", "Prefer"}}}},
       "form.tls: expected one of prefer, require or disable"},
      {"text too long",
       {{"form", {{"name", "名字六个字了"}}}},
       "form.name: expected a text of at most 5 characters"},
      {"a list element of another form",
       {{"form", {{"tags", {"a", 1}}}}},
       "form.tags: expected a list of texts of at most 3 characters each"},
      {"a list element too long",
       {{"form", {{"tags", {"abcd"}}}}},
       "form.tags: expected a list of texts of at most 3 characters each"},
      {"an element's member",
       {{"form", {{"rows", {{{"op", "="}}, {{"op", "like"}}}}}}},
       "form.rows[1].op: expected one of = or in"},
      {"each member of an object",
       {{"form", {{"access", {{"e1", "read"}, {"e2", "root"}}}}}},
       "form.access.e2: expected one of read or write"},
      {"an undeclared member",
       {{"form", {{"port", 1}, {"nope", 1}}}},
       "form.nope: not a known member"},
      {"a long key is cut in the message",
       {{"form", {{std::string(1000, 'k'), 1}}}},
       "form." + std::string(64, 'k') + "…: not a known member"},
      {"an object that takes other members",
       {{"form", {{"meta", {{"on", true}, {"later", 1}}}}}},
       ""},
      {"a declared member of such an object",
       {{"form", {{"meta", {{"on", "yes"}}}}}},
       "form.meta.on: expected true or false"},
      {"an integer", {{"form", {{"days", 0}}}}, ""},
      {"an integer written as a float",
       {{"form", {{"days", 3.0}}}},
       "form.days: expected a whole number from 0 to 10, written without a fraction or "
       "exponent"},
      {"null where null is refused",
       {{"form", {{"days", nullptr}}}},
       "form.days: expected a whole number from 0 to 10, written without a fraction or "
       "exponent"},
      {"lenient: out of range reads as absent", {{"form", Json::object()}, {"limit", 500}}, ""},
      {"lenient: another type reads as absent", {{"form", Json::object()}, {"limit", "5"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_fields(fields, {}, c.params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      // An accepted case has no error to read, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "bad_request");
    // The whole message is compared, since it has to name both the member and what was expected of
    // it.
    EXPECT_EQ(r.error().message, c.refusal);
  }
  // The parameters' own members: a method refuses one it does not
  // declare, by name, before anything else; one whose Part ignores the
  // others takes them.
  struct Top {
    const char* method;
    Json params;
    std::string refusal;
  };
  // In the history.list row connId is of the wrong type as well, yet the refusal names "limt":
  // undeclared members are looked for first. A preference name that is not known passes this check
  // inside the patch of prefs.set.
  const Top tops[] = {
      {"tree.get", Json{{"all", true}}, "all: not a known member"},
      {"history.list", Json{{"limt", 5}, {"connId", 1}}, "limt: not a known member"},
      {"mcp.tokens.create", Json{{"name", "t"}, {"readonly", true}},
       "readonly: not a known member"},
      {"accounts.status", Json{{"workspaceId", "w"}, {"account", "a"}}, ""},
      {"approval.answer", Json{{"id", "a"}, {"decision", "allow"}, {"later", 1}}, ""},
      {"prefs.set", Json{{"patch", {{"notAPreference", 1}}}}, ""},
  };
  for (const Top& t : tops) {
    SCOPED_TRACE(t.method);
    const MethodEntry* entry = find_method(t.method);
    // The entry is dereferenced next, so a method name that is no longer in the table has to end
    // the test here.
    ASSERT_NE(entry, nullptr);
    auto r = check_params(*entry, t.params);
    if (t.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, t.refusal);
    }
  }
  set_ui_lang(lang);
}

// The view a handler reads its members through answers each as its
// declaration reads it, also after the view was moved, and a read of a
// member no declaration names (or in another form) is the program's fault,
// named, never a value.
TEST(ReadParamsView, ReadsEachMemberAsItsDeclarationDoes) {
  const Lang lang = ui_lang();
  set_ui_lang(Lang::en);
  auto of = [](const char* key, Type type) {
    Field f;
    std::strncpy(f.key_text, key, sizeof f.key_text - 1);
    f.kind = Kind::member;
    f.type = type;
    // Every field is made lenient, so that a value of another form or out of range reads as
    // absent, which is what the reads below look at.
    return f.lenient();
  };
  // As the top of a range this leaves the offset without a practical upper limit.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Two of these serve one check each: "level" has a range that starts below 0, so it may be read
  // as a number but not as a count, and "unsent" is declared but missing from the params below.
  const Field fields[] = {
      of("name", Type::text),
      of("tab", Type::text),
      of("limit", Type::whole).range(1, 100),
      of("offset", Type::whole).range(0, kMax),
      of("on", Type::switch_),
      of("sort", Type::object),
      of("sort.column", Type::text),
      of("rows", Type::list),
      of("rows[]", Type::object),
      of("rows[].op", Type::text),
      of("any", Type::any),
      of("level", Type::whole).range(-5, 5),
      of("unsent", Type::object),
      of("unsent.x", Type::text),
  };
  // Several values are wrong on purpose: "tab" is a number, "limit" is over its range, "on" is a
  // text and the second row is no object.
  ReadParams first(fields, {},
                   Json{{"name", ""},
                        {"tab", 5},
                        {"limit", 500},
                        {"offset", 3.0},
                        {"on", "yes"},
                        {"sort", {{"column", "a"}}},
                        {"rows", {{{"op", "="}}, 5, {{"op", "in"}}}},
                        {"any", nullptr},
                        {"level", -2}});
  // All reads go through the moved view, so anything in it that still pointed into the first one
  // would show up below.
  ReadParams view = std::move(first);
  EXPECT_EQ(view.text("name"), "");
  // The same empty text is a value for text and absent for filled_text.
  EXPECT_EQ(view.filled_text("name"), std::nullopt);
  EXPECT_EQ(view.text("tab"), std::nullopt) << "another form reads as absent";
  EXPECT_EQ(view.count("limit"), std::nullopt) << "out of range reads as absent";
  EXPECT_EQ(view.count("offset"), 3u);
  EXPECT_EQ(view.number("level"), -2);
  // "yes" is not a boolean, so the answer is the default handed in.
  EXPECT_EQ(view.flag("on", true), true);
  EXPECT_EQ(view.object("sort").filled_text("column"), "a");
  // An object that was not sent gives an empty view, not an error, so a handler can read through
  // it without asking first.
  EXPECT_EQ(view.object("unsent").text("x"), std::nullopt);
  EXPECT_EQ(view.value("any"), nullptr);
  // value answers null for a member sent as null, so sent is what separates that from one left
  // out.
  EXPECT_TRUE(view.sent("any"));
  EXPECT_FALSE(view.sent("unsent"));
  std::vector<std::string> ops;
  // The star is sound here because the element 5 is skipped and both objects that remain have an
  // "op".
  for (const ReadParams& row : view.elements("rows")) ops.push_back(*row.text("op"));
  EXPECT_EQ(ops, (std::vector<std::string>{"=", "in"})) << "an element of another form is left out";
  // text answered absent for this member above, while need_text refuses it and names the expected
  // form. An empty text is enough for need_text, as the last check shows.
  auto need = view.need_text("tab");
  ASSERT_FALSE(need.has_value());
  EXPECT_EQ(need.error().message, "tab: expected a text");
  EXPECT_EQ(view.need_text("name").value_or("?"), "");

  // Runs the read and answers the message of the logic_error it throws, or an empty text when
  // nothing is thrown, so a missing throw shows as a difference in the comparison.
  auto fault = [](auto read) -> std::string {
    try {
      read();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(fault([&] { (void)view.text("nope"); }), "nope: read but not declared");
  EXPECT_EQ(fault([&] { (void)view.flag("name"); }), "name: read in another form than declared");
  // Read through the nested view, the member is still named by its full path from the parameters.
  EXPECT_EQ(fault([&] { (void)view.object("sort").text("desc"); }),
            "sort.desc: read but not declared");
  // A count is unsigned, so reading one needs a declared range from 0 up; "level" allows -5, and
  // the read is refused even though it is a matter of the declaration and not of the value sent.
  EXPECT_EQ(fault([&] { (void)view.count("level"); }),
            "level: read as a count without a range from 0");
  set_ui_lang(lang);
}

// The page sizes of the data views clamp what they are sent rather than
// fall back to their default: 0 is read as the lowest size and a size over
// the highest as the highest, while a negative number, a fraction or a
// text reads as absent (the handler's default), as does a float past the
// largest count. The table takes each.
TEST(ReadParamsView, PageSizesOfTheDataViewsClampToTheirRange) {
  struct Case {
    const char* method;
    const char* key;
    Json sent;
    std::optional<std::uint64_t> read;
  };
  // The largest signed 64-bit number, for the fields below whose size is not capped at 10000.
  constexpr std::uint64_t kNoCap = std::numeric_limits<std::int64_t>::max();
  // For redis.scan 20000 becomes 10000, while the same limit for table.rows stays 20000. The float
  // 1e5 is a whole number and is clamped like an integer. An offset of 2^64-1 comes down to the
  // largest signed value, but 1e30 is past any count and reads as absent.
  const Case cases[] = {
      {"redis.scan", "count", 0, 1u},
      {"redis.scan", "count", 20000, 10000u},
      {"redis.scan", "count", 7, 7u},
      {"redis.scan", "count", -1, std::nullopt},
      {"redis.scan", "count", 2.5, std::nullopt},
      {"redis.scan", "count", "5", std::nullopt},
      {"redis.scan", "count", 1e30, std::nullopt},
      {"redis.key", "count", 0, 1u},
      {"redis.key", "count", 20000, 10000u},
      {"redis.key", "count", -3, std::nullopt},
      {"es.search", "size", 0, 1u},
      {"es.search", "size", 1e5, 10000u},
      {"es.search", "size", "50", std::nullopt},
      {"table.rows", "limit", 0, 1u},
      {"table.rows", "limit", 20000, 20000u},
      {"table.rows", "limit", Json(kNoCap), kNoCap},
      {"table.rows", "limit", -1, std::nullopt},
      {"table.rows", "offset", 1e30, std::nullopt},
      {"table.rows", "offset", Json(18446744073709551615ull), kNoCap},
      {"mongo.find", "limit", 0, 1u},
      {"mongo.find", "limit", 20000, 20000u},
      {"mongo.find", "limit", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.key + " " + to_text(c.sent));
    const MethodEntry* entry = find_method(c.method);
    ASSERT_NE(entry, nullptr);
    // What else the method requires.
    Json params = {{"connId", "c"}};
    // method is a plain char pointer, so one side is made a std::string; comparing it with the
    // literal directly would compare addresses.
    if (c.method == std::string("redis.key")) params["key"] = "k";
    if (c.method == std::string("table.rows")) params["table"] = "t";
    if (c.method == std::string("mongo.find")) params["coll"] = "o";
    params[c.key] = c.sent;
    // Out of range or of another type, the size is still accepted by the check; the view decides
    // afterwards what it reads as. This has to come before the params are moved into the view.
    EXPECT_TRUE(check_params(*entry, params).has_value());
    ReadParams view(entry->params, entry->members, std::move(params));
    EXPECT_EQ(view.count(c.key), c.read);
  }
}

// Keys are compared byte for byte: no case folding, no trimming.
TEST(ParamKinds, KeysAreExact) {
  Json params = {{"connId", "a"}, {"db ", "b"}};
  // "connid" differs from the key sent by one letter's case, and "db" in the next line by the
  // space at the end of "db ".
  EXPECT_FALSE(param_str(params, "connid").has_value());
  EXPECT_FALSE(param_str(params, "db").has_value());
  EXPECT_EQ(param_str(params, "connId").value(), "a");
}

struct AnswerCase {
  const char* what;
  // Kept as text because a built Json object holds one value for a name, so a repeated member
  // would be lost before the reader saw it.
  const char* params;                      // the text of the call's params
  std::optional<ApprovalAnswer> expected;  // none: refused
};

// The answer read from the text of the params as a shell receives it, in
// its object and its array form.
TEST(ApprovalAnswerReader, ReadsBothFormsAndRefusesARepeatedMember) {
  // The array form goes by position: decision, typed name, signature, where the last two may be
  // left out or null. A decision may also be an object with one member whose value is null. In the
  // case with "deny" and then "allow" the parser would keep "allow", so the reader must refuse the
  // repeat instead of trusting the value. A repeat of a member it does not read, such as "extra",
  // does no harm.
  const AnswerCase cases[] = {
      {"allow", R"({"decision":"allow"})", ApprovalAnswer{"allow", {}, {}}},
      {"deny with everything", R"({"decision":"deny","typedEnvName":"prod","signature":"tok"})",
       ApprovalAnswer{"deny", "prod", "tok"}},
      // The call's params carry the approval id beside the answer.
      {"other members ignored", R"({"id":"a1","decision":"allow","extra":1})",
       ApprovalAnswer{"allow", {}, {}}},
      {"another member repeated", R"({"extra":1,"decision":"allow","extra":2})",
       ApprovalAnswer{"allow", {}, {}}},
      {"decision as a unit variant", R"({"decision":{"deny":null}})",
       ApprovalAnswer{"deny", {}, {}}},
      {"null optional texts", R"({"decision":"allow","typedEnvName":null,"signature":null})",
       ApprovalAnswer{"allow", {}, {}}},
      {"empty typed name kept", R"({"decision":"allow","typedEnvName":""})",
       ApprovalAnswer{"allow", "", {}}},
      {"array of one", R"(["allow"])", ApprovalAnswer{"allow", {}, {}}},
      {"array of two", R"(["allow","prod"])", ApprovalAnswer{"allow", "prod", {}}},
      {"array of three", R"(["deny",null,"tok"])", ApprovalAnswer{"deny", {}, "tok"}},
      {"array with a unit variant", R"([{"allow":null},"prod",null])",
       ApprovalAnswer{"allow", "prod", {}}},
      {"decision repeated", R"({"decision":"deny","decision":"allow"})", {}},
      {"typed name repeated",
       R"({"decision":"allow","typedEnvName":"a","typedEnvName":"prod"})",
       {}},
      {"signature repeated", R"({"signature":"x","decision":"allow","signature":null})", {}},
      {"decision missing", R"({"typedEnvName":"prod"})", {}},
      {"decision capitalised", R"({"decision":"Allow"})", {}},
      {"decision unknown", R"({"decision":"maybe"})", {}},
      {"decision boolean", R"({"decision":true})", {}},
      {"decision null", R"({"decision":null})", {}},
      {"unit variant with a value", R"({"decision":{"deny":1}})", {}},
      {"unit variant capitalised", R"({"decision":{"Allow":null}})", {}},
      {"typed name number", R"({"decision":"allow","typedEnvName":3})", {}},
      {"signature object", R"({"decision":"deny","signature":{}})", {}},
      {"empty array", R"([])", {}},
      {"array of four", R"(["allow",null,null,null])", {}},
      {"array decision null", R"([null])", {}},
      {"array typed name number", R"(["allow",3])", {}},
      {"params null", R"(null)", {}},
      {"params text", R"("allow")", {}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> repeated;
    JsonParseFailure why;
    // The empty path watches the outermost object, which here is the params. The names it notes
    // are handed to the reader, since the parsed value no longer shows them.
    auto params = parse_json_noting_repeats(c.params, {}, repeated, why);
    ASSERT_TRUE(params) << why.what;
    auto got = parse_approval_answer(*params, repeated);
    if (!c.expected) {
      ASSERT_FALSE(got.has_value());
      // The text of the refusal is left open, but there has to be one.
      EXPECT_FALSE(got.error().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->decision, c.expected->decision);
    EXPECT_EQ(got->typed_env_name, c.expected->typed_env_name);
    EXPECT_EQ(got->signature, c.expected->signature);
  }
}

// Only the members of the object at the path are watched, each named once.
TEST(JsonRepeats, NamesTheMembersRepeatedAtThePathOnly) {
  // "a" stands three times directly in params, twice more inside "b", and "c" is repeated inside a
  // list; "method" is repeated outside params. With the path "params" just the first of these may
  // be reported.
  const std::string text =
      R"({"method":"m","params":{"a":1,"b":{"a":1,"a":2},"a":2,"a":3,"c":[{"c":1,"c":2}]},)"
      R"("method":"n"})";
  std::vector<std::string> repeated;
  JsonParseFailure why;
  auto value = parse_json_noting_repeats(text, {"params"}, repeated, why);
  ASSERT_TRUE(value) << why.what;
  EXPECT_EQ(repeated, std::vector<std::string>{"a"});
  EXPECT_EQ((*value)["params"]["a"], 3);  // the last one, as parse_json keeps
  // Noting the repeats must not change the parsed value: it equals what parse_json makes of the
  // same text.
  EXPECT_EQ(*value, *parse_json(text));

  // Cleared so that the next comparison sees the names from its own call alone.
  repeated.clear();
  ASSERT_TRUE(parse_json_noting_repeats(text, {}, repeated, why));
  EXPECT_EQ(repeated, std::vector<std::string>{"method"});

  repeated.clear();
  // The text breaks off after the second "a", when the repeat has already been met. A failed parse
  // still reports no names, just the reason in why.
  EXPECT_FALSE(parse_json_noting_repeats(R"({"a":1,"a":)", {}, repeated, why));
  EXPECT_FALSE(why.what.empty());
  EXPECT_TRUE(repeated.empty());
}

TEST(TaskOutcome, FaultsAndStopsBecomeInternal) {
  Json value = {{"ok", true}};
  // A value passes through unchanged, and so does an error the handler answered itself: forbidden
  // stays forbidden below.
  EXPECT_EQ(map_internal_error(Result<Json>(value)), Result<Json>(value));

  RpcError own = RpcError::msg(ErrorCode::forbidden, "no");
  EXPECT_EQ(map_internal_error(Result<Json>(fail(own))), Result<Json>(fail(own)));

  // Here the task ended without any answer of its own. Both kinds of JoinError become an internal
  // error that keeps the text of the JoinError as its message.
  auto stopped = map_internal_error(
      std::unexpected(JoinError{JoinError::Kind::cancelled, "task was cancelled"}));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), RpcError::msg(ErrorCode::internal, "task was cancelled"));

  auto faulted = map_internal_error(std::unexpected(JoinError{JoinError::Kind::threw, "boom"}));
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error(), RpcError::msg(ErrorCode::internal, "boom"));
}

}  // namespace
}  // namespace rz
