// MongoDB shell statements: the tables of statements with their parsed
// forms and verdicts (tests/data/shell_statements.txt) and of texts that do
// not parse (tests/data/shell_errors.txt), then what the tables cannot
// show: statement texts, operation names, the bounds on size and depth.
#include "engines/mongo/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engines/mongo/bson_json.h"
#include "engines/mongo/classify.h"
#include "engines/sql/tests/verdict_table.h"

namespace rz {
namespace {

// Writes the arguments as relaxed JSON with commas between them. No arguments give (), so a call
// is told from a bare name.
std::string args_text(const std::vector<BsonValue>& args) {
  std::string out = "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    write_relaxed_json(args[i].raw(), out);
  }
  return out + ")";
}

// The parsed form as the tables write it.
std::string render(const MongoStatement& st) {
  // The database prefix appears only if the statement names one itself:
  // db.getSiblingDB('a').c.find().limit(1) gives a:[c].find().limit(1), and without getSiblingDB
  // the a: is absent.
  std::string out = st.database ? *st.database + ":" : "";
  if (std::holds_alternative<MongoStatement::ShowDbs>(st.kind)) return out + "show dbs";
  if (std::holds_alternative<MongoStatement::ShowCollections>(st.kind))
    return out + "show collections";
  if (const auto* use = std::get_if<MongoStatement::Use>(&st.kind))
    return out + "use " + use->database;
  if (const auto* m = std::get_if<MongoStatement::DbMethod>(&st.kind))
    return out + "db." + m->method + args_text(m->args);
  // The kinds above have all returned, so this must be a collection operation. For any other kind
  // std::get throws, so a new kind needs its own branch before this line.
  const auto& op = std::get<MongoStatement::CollectionOp>(st.kind);
  // The brackets mark where the collection name ends, which matters for names that contain dots.
  out += "[" + op.collection + "]." + op.operation + args_text(op.args);
  for (const auto& call : op.cursor) out += "." + call.method + args_text(call.args);
  return out;
}

struct Row {
  // The line number in the file, counted from 1 with skipped lines included, so that a failure
  // message leads to the row.
  int line = 0;
  std::vector<std::string> fields;
};

// Tab-separated rows; blank lines and # comments skipped.
std::vector<Row> load_rows(const std::string& name) {
  const std::string path = std::string(RZ_MONGO_TEST_DATA) + "/" + name;
  std::ifstream in(path);
  // ASSERT macros return without a value and cannot be used in a function that returns one. A file
  // that does not open therefore reports here and yields no rows.
  EXPECT_TRUE(in.good()) << path;
  std::vector<Row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    Row r{n, {}};
    std::size_t at = 0;
    while (true) {
      const auto tab = line.find('\t', at);
      // On the last field tab is npos, and npos - at is still larger than what is left, so substr
      // takes the rest of the line. Empty fields are kept: a row that ends in a tab has an empty
      // last field.
      r.fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(r));
  }
  // Without this an empty table would make the tests that loop over it pass with nothing checked.
  EXPECT_FALSE(rows.empty()) << path;
  return rows;
}

// Columns are the verdict, the escaped text, the parsed forms and, for writes, the reason. One row
// may hold several statements: their forms are joined by " ;; " and they share one verdict.
TEST(MongoShell, StatementTable) {
  for (const auto& row : load_rows("shell_statements.txt")) {
    const std::string where = "shell_statements.txt:" + std::to_string(row.line);
    ASSERT_GE(row.fields.size(), 3u) << where << ": malformed entry";
    const std::string& verdict = row.fields[0];
    ASSERT_TRUE(verdict == "read" || verdict == "write") << where;
    // Only this column is unescaped; the forms and the reason are compared as they stand in the
    // file.
    const std::string text = sql::unescape(row.fields[1]);
    auto parsed = parse_mongo_shell(text);
    if (!parsed) {
      ADD_FAILURE() << where << ": " << parsed.error().message;
      // A text that does not parse fails its own row only, while a malformed row above ends the
      // test.
      continue;
    }

    std::string forms;
    StatementVerdict overall;
    for (const auto& st : *parsed) {
      if (!forms.empty()) forms += " ;; ";
      forms += render(st);
      const StatementVerdict v = classify_mongo_statement(st);
      // A reason is present exactly when the verdict is write, for every statement and not just
      // the one that decides the row.
      EXPECT_EQ(v.write, v.reason.has_value()) << where;
      // The first write decides the row and later ones do not replace it: for a read followed by
      // two writes, the reason column holds that of the second statement.
      if (v.write && !overall.write) overall = v;
    }
    EXPECT_EQ(forms, row.fields[2]) << where;
    EXPECT_EQ(overall.write, verdict == "write") << where << ": " << text;
    // A read row may leave the reason out. A write row with three columns fails in the else
    // branch, so no write goes into the table without its reason.
    if (row.fields.size() > 3) {
      EXPECT_EQ(overall.reason.value_or(""), row.fields[3]) << where;
    } else {
      EXPECT_FALSE(overall.write) << where << ": reason missing in the table";
    }
  }
}

TEST(MongoShell, ErrorTable) {
  for (const auto& row : load_rows("shell_errors.txt")) {
    const std::string where = "shell_errors.txt:" + std::to_string(row.line);
    // Exactly two columns, the escaped text and the full message with its position.
    ASSERT_EQ(row.fields.size(), 2u) << where << ": malformed entry";
    auto parsed = parse_mongo_shell(sql::unescape(row.fields[0]));
    if (parsed) {
      ADD_FAILURE() << where << " parsed";
      continue;
    }
    EXPECT_EQ(parsed.error(), EngineError::parse(row.fields[1])) << where;
  }
}

TEST(MongoShell, StatementTextsAndNames) {
  auto parsed = parse_mongo_shell(
      "// note\n  use shop // main\n/* x */ db.c.deleteMany({}).explain() ;"
      "  db.getSiblingDB('a').c.find({a: 1}\n ) // tail\nshow tables");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 4u);
  // A comment before a statement is not part of its text, but one behind it on the same line is.
  EXPECT_EQ((*parsed)[0].text, "use shop // main");
  EXPECT_EQ((*parsed)[0].op_name(), "use");
  EXPECT_EQ((*parsed)[0].database, std::nullopt);
  // The text stops before the blank and the semicolon that end the statement.
  EXPECT_EQ((*parsed)[1].text, "db.c.deleteMany({}).explain()");
  // The name is that of the closing explain(), not of the deleteMany it is applied to.
  EXPECT_EQ((*parsed)[1].op_name(), "explain");
  // The line feed inside the parentheses does not end the statement; the one after the tail
  // comment does.
  EXPECT_EQ((*parsed)[2].text, "db.getSiblingDB('a').c.find({a: 1}\n ) // tail");
  EXPECT_EQ((*parsed)[2].op_name(), "find");
  EXPECT_EQ((*parsed)[2].database, "a");
  // show tables is read as show collections and has the same name.
  EXPECT_EQ((*parsed)[3].op_name(), "showCollections");

  auto more = parse_mongo_shell("show dbs\ndb.runCommand({ping: 1})\ndb.c.deleteMany({})");
  ASSERT_TRUE(more);
  EXPECT_EQ((*more)[0].op_name(), "showDbs");
  EXPECT_EQ((*more)[1].op_name(), "runCommand");
  EXPECT_EQ((*more)[2].op_name(), "deleteMany");
  EXPECT_EQ(classify_mongo_statement((*more)[2]),
            (StatementVerdict{true, "deleteMany modifies data"}));

  // An error after good statements returns nothing but the error.
  auto bad = parse_mongo_shell("db.a.find()\ndb.b.find()\nfoo");
  ASSERT_FALSE(bad);
  // The column is the one just after foo: the word is read first and then refused.
  EXPECT_EQ(bad.error().message,
            "statements start with db., show or use (found 'foo') at line 3, column 4");
}

TEST(MongoShell, ArgumentsAreTyped) {
  auto parsed = parse_mongo_shell("db.c.find({a: 5, b: 5000000000, c: 5.0, d: NumberLong(5)})");
  ASSERT_TRUE(parsed) << parsed.error();
  // op refers into parsed, so parsed has to stay alive as long as op is used.
  const auto& op = std::get<MongoStatement::CollectionOp>((*parsed)[0].kind);
  ASSERT_EQ(op.args.size(), 1u);
  BsonView doc(op.args[0]);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc.get()));
  // The wanted types follow the order of the fields. 5 fits 32 bits, 5000000000 is above
  // 2147483647 and takes 64, the decimal point in 5.0 makes a double, and NumberLong gives 64 bits
  // even to a small value.
  for (const bson_type_t want :
       {BSON_TYPE_INT32, BSON_TYPE_INT64, BSON_TYPE_DOUBLE, BSON_TYPE_INT64}) {
    ASSERT_TRUE(bson_iter_next(&it));
    EXPECT_EQ(bson_iter_type(&it), want) << bson_iter_key(&it);
  }
}

TEST(MongoShell, DocumentsTypedAlone) {
  auto blank = parse_relaxed_document("   ");
  ASSERT_TRUE(blank);
  // Blank text counts as an empty document rather than an error, unlike in parse_relaxed, where
  // empty input is refused.
  EXPECT_TRUE(blank->is_document());
  EXPECT_EQ(bson_to_json(*blank), Json::object());
  auto arr = parse_relaxed_document("[1, 2]");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->is_array());
  EXPECT_EQ(to_text(bson_to_json(*arr)), "[1,2]");
  auto stage = parse_relaxed_document("{$match: {t: {$gt: ISODate('2024-01-01')}}}");
  ASSERT_TRUE(stage) << stage.error();
  // A date without a time is midnight UTC, and the JSON form writes it with milliseconds.
  EXPECT_EQ(to_text(bson_to_json(*stage)),
            R"({"$match":{"t":{"$gt":{"$date":"2024-01-01T00:00:00.000Z"}}}})");
  auto scalar = parse_relaxed_document("'x'");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->string_view(), "x");
  auto wrong = parse_relaxed_document("{a: 1} x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "unexpected trailing input at line 1, column 8");
  auto form = parse_relaxed_document("{$oid: 'x'}");
  ASSERT_FALSE(form);
  // The text is well formed, but an ObjectId needs 24 hex digits. Such an error concerns the value
  // and carries no position.
  EXPECT_EQ(form.error().message, "invalid $oid \"x\"");
}

// Statements the parser never makes (callers may build them by hand) are
// writes; so is a value too deep to search.
TEST(MongoShell, ClassificationLeansToWrite) {
  MongoStatement unknown_op;
  unknown_op.kind = MongoStatement::CollectionOp{"c", "mapReduce", {}, {}};
  // The reason is put together from the operation name, so even a name the classifier does not
  // know appears in it.
  EXPECT_EQ(classify_mongo_statement(unknown_op),
            (StatementVerdict{true, "mapReduce modifies data"}));
  MongoStatement unknown_method;
  unknown_method.kind = MongoStatement::DbMethod{"eval", {BsonValue::string("1")}};
  EXPECT_EQ(classify_mongo_statement(unknown_method),
            (StatementVerdict{true, "db.eval() changes the database"}));

  // BSON_INITIALIZER makes an empty document inside the struct itself. Nothing is appended to it,
  // so there is nothing to destroy.
  bson_t empty = BSON_INITIALIZER;
  EXPECT_EQ(classify_mongo_command("mapreduce", empty),
            (StatementVerdict{true, "command mapreduce is not a known read-only command"}));
  EXPECT_FALSE(classify_mongo_command("listDatabases", empty).write);

  // 300 arrays, each the only element of the one around it.
  bson_t* levels = new bson_t[301];
  bson_init(&levels[0]);
  // Each step opens levels[i + 1] as element "0" of levels[i]. The parent must not be touched
  // until its child is closed.
  for (int i = 0; i < 300; ++i) bson_append_array_begin(&levels[i], "0", 1, &levels[i + 1]);
  // Closing runs from the innermost array outwards, since a parent can be completed only after its
  // child: first 300 into 299, at the end 1 into 0.
  for (int i = 300; i > 0; --i) bson_append_array_end(&levels[i - 1], &levels[i]);
  const BsonValue value = BsonValue::adopt_document(&levels[0], true);
  delete[] levels;
  // The arrays hold neither a stage nor code, yet both searches answer true: one that cannot reach
  // the bottom has to assume the worst.
  EXPECT_TRUE(has_out_or_merge(value));
  EXPECT_TRUE(has_server_javascript(value.raw()));
  // The name counts only where a stage would have it, not as a plain string value.
  EXPECT_FALSE(has_out_or_merge(BsonValue::string("$out")));
}

// Deep or huge texts get a parse error, never a crash or a long stall.
TEST(MongoShell, DeepAndHugeTexts) {
  const std::string deep = "db.c.find(" + std::string(100'000, '[') + ")";
  auto nested = parse_mongo_shell(deep);
  ASSERT_FALSE(nested);
  // db.c.find( takes ten columns, so the 129th bracket is at column 10 + 129 = 139.
  EXPECT_EQ(nested.error().message, "nesting deeper than 128 levels at line 1, column 139");

  std::string chain = "db.c.find()";
  for (int i = 0; i < 20'000; ++i) chain += ".limit(1)";
  auto longchain = parse_mongo_shell(chain);
  ASSERT_TRUE(longchain);
  // Chained calls stand side by side in cursor and do not count as nesting, so 20,000 of them pass
  // the depth bound.
  EXPECT_EQ(std::get<MongoStatement::CollectionOp>((*longchain)[0].kind).cursor.size(), 20'000u);

  std::string siblings = "db";
  for (int i = 0; i < 20'000; ++i) siblings += ".getSiblingDB('x')";
  EXPECT_TRUE(parse_mongo_shell(siblings + ".c.find()"));

  // The string alone fills the limit, and the call around it takes the text over.
  const std::string huge = "db.c.insertOne({s: '" + std::string(kMaxShellTextBytes, 'x') + "'})";
  auto big = parse_mongo_shell(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(),
            EngineError::parse("input longer than 16777216 bytes at line 1, column 1"));
  // Both entry points have the same size bound and give the same error.
  EXPECT_EQ(parse_relaxed_document(huge).error(), big.error());
}

}  // namespace
}  // namespace rz
