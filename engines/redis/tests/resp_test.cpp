// The RESP reader and encoder on wire bytes, and the command-line rendering
// of replies.
#include "engines/redis/resp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engines/redis/reply.h"

namespace rz {
namespace {

using K = RespReply::Kind;

// Bytes that hold no reply, several replies or a fault are recorded as a non-fatal failure and
// answered with a nil reply, so the caller's expression still has a value and the other cases of
// its table run.
RespReply one(std::string_view bytes) {
  auto r = parse_resp_replies(bytes);
  EXPECT_TRUE(r) << bytes << ": " << (r ? "" : r.error().fmt());
  if (!r || r->size() != 1) {
    ADD_FAILURE() << "not one reply: " << bytes;
    return RespReply::nil_bulk();
  }
  return std::move(r->front());
}

// Success comes back as the text "(no error)", so a caller can assert either outcome by comparing
// strings. Each fault must also be of kind Connect, which is checked here once for all the
// callers.
std::string error_of(std::string_view bytes) {
  auto r = parse_resp_replies(bytes);
  if (r) return "(no error)";
  EXPECT_EQ(r.error().kind, EngineErrorKind::Connect);
  return r.error().message;
}

TEST(RespReaderTest, EveryKindAndForm) {
  struct Case {
    std::string_view wire;
    std::string rendered;
  };
  // Several cases pin leniency: an extra CR before the line end is dropped, spaces around an
  // integer are ignored, and a negative length other than -1 is nil too. An attribute ("|") is
  // read and discarded, and the value after it takes its place: in the "*2" case it uses up none
  // of the two elements.
  const Case cases[] = {
      {"+OK\r\r\n", "OK"},
      {"(12345678901234567890123\r\n", "12345678901234567890123"},
      {"-ERR bad\r\n", "(error) ERR bad"},
      {"!5\r\nERR x\r\n", "(error) ERR x"},
      {": 42 \r\n", "(integer) 42"},
      {":-7\r\n", "(integer) -7"},
      {"$-1\r\n", "(nil)"},
      {"$-5\r\n", "(nil)"},
      {"!-1\r\n", "(nil)"},
      {"=-1\r\n", "(nil)"},
      {"_\r\n", "(nil)"},
      {"*-1\r\n", "(nil)"},
      {"%-1\r\n", "(nil)"},
      {"|-1\r\n", "(nil)"},
      {"$0\r\n\r\n", "\"\""},
      {"*0\r\n", "(empty array)"},
      {"=15\r\ntxt:Some string\r\n", "\"Some string\""},
      {"=3\r\nabc\r\n", "\"abc\""},
      {"%1\r\n+a\r\n:1\r\n", "1) a\n2) (integer) 1"},
      {"|1\r\n+key\r\n+val\r\n:7\r\n", "(integer) 7"},
      {"*2\r\n|1\r\n+k\r\n+v\r\n:1\r\n:2\r\n", "1) (integer) 1\n2) (integer) 2"},
      {"~2\r\n+a\r\n+b\r\n", "1) a\n2) b"},
      {">2\r\n+message\r\n$1\r\nx\r\n", "1) message\n2) \"x\""},
      {",1.5e3\r\n", "(double) 1500"},
      {",inf\r\n", "(double) inf"},
      {",-Infinity\r\n", "(double) -inf"},
      {",nope\r\n", "(double) NaN"},
      {"#t\r\n", "(true)"},
      {"#f\r\n", "(false)"},
      {"#T\r\n", "(false)"},
      {"#\r\n", "(false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_resp_reply(one(c.wire)), c.rendered) << c.wire;
  // Empty and nil are different replies although neither has content: length 0 is a value, -1 is
  // nil.
  EXPECT_FALSE(one("$0\r\n\r\n").nil);
  EXPECT_FALSE(one("*0\r\n").nil);
  // A map is flattened: one pair becomes two elements, key then value.
  EXPECT_EQ(one("%1\r\n+a\r\n:1\r\n").elements.size(), 2u);
  EXPECT_TRUE(std::isinf(one(",inf\r\n").number));
}

TEST(RespReaderTest, ProtocolFaults) {
  EXPECT_EQ(error_of("\r\n"), "empty reply line");
  EXPECT_EQ(error_of(""), "(no error)");  // nothing read, nothing wrong
  // An integer reply reports a bad number in the same words as a bad length does.
  EXPECT_EQ(error_of(":12x\r\n"), "bad RESP length 12x");
  EXPECT_EQ(error_of("$abc\r\n"), "bad RESP length abc");
  EXPECT_EQ(error_of("?x\r\n"), "unexpected RESP type byte '?'");
  EXPECT_EQ(error_of("\x01\r\n"), "unexpected RESP type byte '\\u{1}'");
  EXPECT_EQ(error_of("'\r\n"), "unexpected RESP type byte '\\''");
  // Where the stream ends decides the message: between two lines, with an array still short of
  // elements, it is a closed connection; inside a payload or an unfinished line it is an end of
  // file.
  EXPECT_EQ(error_of("*2\r\n:1\r\n"), "connection closed by server");
  EXPECT_EQ(error_of("$5\r\nab"), "End of file");
  EXPECT_EQ(error_of("+O"), "End of file");
}

TEST(RespReaderTest, HostileServerCannotExhaustTheClient) {
  // A declared length or count far beyond what arrives reserves nothing:
  // the reader just waits for bytes that never come.
  for (std::string_view wire : {"$9223372036854775807\r\n", "*9223372036854775807\r\n",
                                "%4611686018427387904\r\n", "~1000000000000\r\n:1\r\n"}) {
    // The map's count is 2^62, and its keys and values together would be 2^63, one more than a
    // signed 64-bit integer holds.
    RespReader reader;
    RespReply reply;
    std::string_view in = wire;
    auto r = reader.feed(in, reply);
    ASSERT_TRUE(r) << wire;
    // False means the reply is not complete yet, which is no error; it becomes one when the stream
    // ends here.
    EXPECT_FALSE(*r);
    EXPECT_EQ(reader.end_of_stream().kind, EngineErrorKind::Connect);
  }
  // Deep nesting fails cleanly at the bound, whatever follows.
  std::string deep;
  // With <= this opens one array more than the bound allows; the loop for ok_depth uses < and
  // stops exactly at it.
  for (std::size_t i = 0; i <= kMaxRespDepth; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  EXPECT_EQ(error_of(deep), "RESP reply nested deeper than 1000 levels");
  std::string ok_depth;
  for (std::size_t i = 0; i < kMaxRespDepth; ++i) ok_depth += "*1\r\n";
  ok_depth += ":1\r\n";
  EXPECT_TRUE(parse_resp_replies(ok_depth));
  // A line that never ends is cut off at the bound.
  RespReader reader;
  RespReply reply;
  const std::string chunk(64 * 1024, 'a');
  std::string first = "+" + chunk;
  std::string_view in = first;
  ASSERT_TRUE(reader.feed(in, reply));
  EngineResult<bool> r = false;
  // Stops at the first error, so that r keeps it and a failed reader is not fed again. Otherwise
  // it ends after 65 chunks of 65536 bytes, which together with the first one is more than the
  // 4194304 allowed.
  for (std::size_t fed = 0; fed <= kMaxRespLine && r; fed += chunk.size()) {
    std::string_view more = chunk;
    r = reader.feed(more, reply);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RESP line longer than 4194304 bytes");
}

TEST(RespReaderTest, BudgetCutsPayloadAndKeepsStreamInStep) {
  ReplyBudget small;
  // Traced through the first array: "abc" takes 3 of the 4 bytes, "def" gets the last one, and
  // "ghi" is beyond the two items but must still be read off the stream.
  small.remaining = 4;
  small.max_items = 2;
  auto r = parse_resp_replies(
      "*3\r\n$3\r\nabc\r\n$3\r\ndef\r\n$3\r\nghi\r\n=6\r\ntxt:xy\r\n!3\r\nERR\r\n:5\r\n", small);
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 4u);
  // Two elements kept, the second cut to the one byte left of the budget.
  EXPECT_EQ(render_resp_reply((*r)[0]), "1) \"abc\"\n2) \"d\"");
  // Every top-level reply starts from a fresh budget; a cut "=" keeps its
  // prefix and is a bulk string, and so is a cut "!".
  EXPECT_EQ(render_resp_reply((*r)[1]), "\"txt:\"");
  // Its three bytes fit in the four, so this one is not cut and stays an error.
  EXPECT_EQ((*r)[2].kind, K::Error);
  // Reading 5 here proves that the bytes cut from the earlier replies were consumed and not taken
  // for new ones.
  EXPECT_EQ((*r)[3].integer, 5);

  // A payload split across many feeds arrives whole.
  const std::string wire = "*2\r\n$10\r\n0123456789\r\n+done\r\n";
  RespReader reader;
  std::optional<RespReply> got;
  for (char c : wire) {
    std::string_view in(&c, 1);
    // A new reply for each byte: whatever is half read has to be kept in the reader, not in the
    // caller's object.
    RespReply reply;
    auto step = reader.feed(in, reply);
    ASSERT_TRUE(step);
    if (*step) got = std::move(reply);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(render_resp_reply(*got), "1) \"0123456789\"\n2) done");
}

TEST(RespReaderTest, EveryWayOfCuttingTheStreamReadsTheSame) {
  // Short counts and lengths have a fast path when the whole line is at
  // hand; a byte at a time always takes the general one.
  const std::string wire =
      ":7\r\n:1234567\r\n:12345678\r\n:0000007\r\n:-12\r\n: 5\r\n:+5\r\n"
      "$3\r\r\nabc\r\n$0000003\r\nxyz\r\n*2\r\n$1\r\na\r\n*1\r\n:9\r\n"
      "%1\r\n$1\r\nk\r\n=7\r\ntxt:abc\r\n!3\r\nERR\r\n:99999999999\r\n"
      "$12\r\nuser:1000:ab\r\n*0\r\n$-1\r\n+OK\r\n:1\r\n:2\r\n:3\r\n:4\r\n";
  auto whole = parse_resp_replies(wire);
  ASSERT_TRUE(whole) << whole.error().fmt();
  std::vector<std::string> shown;
  for (const auto& r : *whole) shown.push_back(render_resp_reply(r));
  // Fixed expectations for lines around the short and long forms, seven digits against eight and
  // leading zeros, so that both ways of reading cannot agree on a wrong value.
  EXPECT_EQ(shown[1], "(integer) 1234567");
  EXPECT_EQ(shown[2], "(integer) 12345678");
  EXPECT_EQ(shown[3], "(integer) 7");
  EXPECT_EQ(shown[7], "\"abc\"");
  EXPECT_EQ(shown[8], "\"xyz\"");

  RespReader reader;
  std::vector<std::string> bytewise;
  for (char c : wire) {
    std::string_view in(&c, 1);
    RespReply reply;
    auto step = reader.feed(in, reply);
    ASSERT_TRUE(step) << step.error().fmt();
    if (*step) bytewise.push_back(render_resp_reply(reply));
  }
  // Comparing the whole lists also catches a reply that is lost, doubled or out of order.
  EXPECT_EQ(bytewise, shown);
}

TEST(RespReaderTest, LargeBulkIsCutAtTheDefaultBudget) {
  // 1000 bytes over 256 MiB. The text must stop at the budget, and the surplus and its line end
  // must be skipped for the 9 to be read.
  const std::size_t size = (256u << 20) + 1000;
  std::string wire = "$" + std::to_string(size) + "\r\n";
  wire.append(size, 'x');
  wire += "\r\n:9\r\n";
  auto r = parse_resp_replies(wire);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text.size(), 256u << 20);
  EXPECT_EQ((*r)[1].integer, 9);
}

TEST(RespEncoderTest, BinarySafeArrayOfBulkStrings) {
  std::string out;
  encode_resp_command(out, {"SET", "k", ""});
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  out.clear();
  // The explicit length keeps the NUL, at which a plain C string would end. The payload's own CR
  // LF is harmless, as the encoded length, 4, counts bytes.
  encode_resp_command(out, {std::string("a\0\r\n", 4)});
  EXPECT_EQ(out, std::string("*1\r\n$4\r\na\0\r\n\r\n", 14));
}

TEST(RespRenderTest, CommandLineText) {
  std::vector<RespReply> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(RespReply::integer_reply(i));
  const auto lines = render_redis_reply(RespReply::array(ten));
  // Indexes are padded to the width of the largest: ten elements put a space before 1, nine do
  // not.
  EXPECT_EQ(lines.front(), " 1) (integer) 1");
  EXPECT_EQ(lines.back(), "10) (integer) 10");
  ten.pop_back();
  EXPECT_EQ(render_redis_reply(RespReply::array(ten)).front(), "1) (integer) 1");

  auto nested = RespReply::array(
      {RespReply::array({RespReply::bulk("a"), RespReply::bulk("b")}), RespReply::bulk("c")});
  // Later lines of a nested reply are indented by the width of "1) ", three spaces.
  EXPECT_EQ(render_resp_reply(nested), "1) 1) \"a\"\n   2) \"b\"\n2) \"c\"");

  struct Case {
    std::string bytes;
    std::string shown;
  };
  // The bell byte shows as \a in valid UTF-8, but one ill-formed byte in the string turns it into
  // \x07, and a backspace into \x08. The first literal is split because "\x07A" would be read as
  // the single byte 0x7A.
  const Case cases[] = {
      {"\x07"
       "A",
       R"("\aA")"},
      {"\xff\x07", R"("\xff\x07")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"", R"("")"},
      {"q\"\\\t\n\r\x01\x7f", R"("q\"\\\t\n\r\x01\x7f")"},
      {"\xff\b\"", R"("\xff\x08\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_resp_reply(RespReply::bulk(c.bytes)), c.shown);
  EXPECT_EQ(render_resp_reply(RespReply::double_reply(1.0)), "(double) 1");
  // A large whole number is written out in full, without an exponent.
  EXPECT_EQ(render_resp_reply(RespReply::double_reply(1e21)), "(double) 1000000000000000000000");
  EXPECT_EQ(render_resp_reply(RespReply::boolean_reply(true)), "(true)");
}

}  // namespace
}  // namespace rz
