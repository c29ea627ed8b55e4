/*
 * Pins the JSON exchanged with a page in both directions, down to the error texts. Incoming,
 * ParseEnvelope checks the outer message and leaves args as raw text, which decodeStrict then
 * reads into a command's record while noting which members were present and which were wrong.
 * Outgoing, NewReply and NewEvent build a message from a body or an error, and WriteReply and
 * WriteEvent turn it into text.
 */
#include "bridge/protocol/message.h"

#include <gtest/gtest.h>

#include "bridge/protocol/commands.h"

namespace cvl::bridge::protocol {
namespace {

// Makes a valid envelope of exactly total bytes by stretching the args string. The fixed parts
// take 34 and 2 bytes, so 16384 leaves 16348 letters. A total below 36 would wrap the unsigned
// subtraction.
std::string Padded(std::size_t total) {
  std::string head = R"({"v":1,"id":7,"cmd":"bye","args":")";
  std::string tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(ParseEnvelope, SizeLimitIsInclusive) {
  auto ok = ParseEnvelope(Padded(16384));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->cmd, "bye");
  auto too_long = ParseEnvelope(Padded(16385));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(), "消息 16385 字节，超过上限");
}

// Member names match in any case, and of two equal members the later one wins. args is the text as
// sent, inner spaces kept and outer ones dropped. Absent args give an empty string, while an
// explicit null gives "null".
TEST(ParseEnvelope, Accepts) {
  struct Case {
    const char* text;
    std::int64_t id;
    const char* cmd;
    const char* args;
  } cases[] = {
      {R"({"v":1,"id":3,"cmd":"hello","args":{"page_id":"x"}})", 3, "hello", R"({"page_id":"x"})"},
      {R"({"V":1,"ID":4,"Cmd":"bye"})", 4, "bye", ""},
      {R"({"v":1,"id":1,"id":9,"cmd":"a","cmd":"b"})", 9, "b", ""},
      {R"( {"v":1,"id":2,"cmd":"x","args" :  [1, 2] } )", 2, "x", "[1, 2]"},
      {R"({"v":1,"id":2,"cmd":"x","args":null})", 2, "x", "null"},
      {R"({"v":1,"id":2,"cmd":"x"} })", 2, "x", ""},  // a stray "}" is not looked at
      {R"({"v":1,"id":9223372036854775807,"cmd":"x"})", INT64_MAX, "x", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseEnvelope(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->cmd, c.cmd) << c.text;
    EXPECT_EQ(r->args, c.args) << c.text;
  }
}

TEST(ParseEnvelope, Refuses) {
  struct Case {
    // A std::string and not a const char*, since one row has a NUL byte in the middle and a C
    // string would end there. The row of 16384 brackets is just within the length limit, so the
    // parser has to be what refuses it.
    std::string text;
    // Only the start of the error is fixed, because the rest may be the JSON parser's own wording.
    // An id must be written as an integer: 1e3 is refused although its value is whole, and so is
    // one more than INT64_MAX.
    std::string prefix;
  } cases[] = {
      {R"({"v":2,"id":1,"cmd":"x"})", "信封缺版本、编号或命令名"},
      {R"({"v":1,"id":0,"cmd":"x"})", "信封缺版本、编号或命令名"},
      {R"({"v":1,"id":-5,"cmd":"x"})", "信封缺版本、编号或命令名"},
      {R"({"v":1,"id":1})", "信封缺版本、编号或命令名"},
      {R"({"v":1,"id":1,"cmd":""})", "信封缺版本、编号或命令名"},
      {R"({"v":1,"id":1,"cmd":"x"} {"v":1})", "信封后面还有多余内容"},
      {R"({"v":1,"id":1,"cmd":"x"} 5)", "信封后面还有多余内容"},
      {R"({"v":1,"id":1,"cmd":"x","extra":1})", "信封不合格：unknown member \"extra\""},
      {R"({"v":1,"id":1.5,"cmd":"x"})", "信封不合格：member \"id\" has the wrong type"},
      {R"({"v":1,"id":1e3,"cmd":"x"})", "信封不合格：member \"id\" has the wrong type"},
      {R"({"v":1,"id":9223372036854775808,"cmd":"x"})",
       "信封不合格：member \"id\" has the wrong type"},
      {R"({"v":"1","id":1,"cmd":"x"})", "信封不合格：member \"v\" has the wrong type"},
      {R"({"v":1,"id":1,"cmd":3})", "信封不合格：member \"cmd\" has the wrong type"},
      {"[1,2]", "信封不合格："},
      {"not json", "信封不合格："},
      {"", "信封不合格："},
      {std::string("{\"v\":1,\0\"id\":1}", 16), "信封不合格："},
      {std::string(16384, '['), "信封不合格："},
      {"{\"v\":1,\"id\":1,\"cmd\":\"x\",\"args\":1e999999}", "信封不合格："},
  };
  for (const Case& c : cases) {
    auto r = ParseEnvelope(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can match at the very start or nowhere, which makes this a starts-with
    // test.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.text << " gave " << r.error().text();
  }
}

// The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
// message still goes through. The literals are split because "b" is a hex digit and would
// otherwise join the escape before it.
TEST(ParseEnvelope, InvalidUtf8BecomesReplacement) {
  auto r = ParseEnvelope(
      "{\"v\":1,\"id\":1,\"cmd\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cmd,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DecodeStrict, EmptyFormsAreAnEmptyObject) {
  for (const char* raw : {"", "null", "{}", "  \n ", " null "}) {
    HelloArgs a;
    StrictResult r = decodeStrict(raw, a);
    EXPECT_TRUE(r.fields.empty()) << raw;
    EXPECT_FALSE(r.presence.Has("page_id")) << raw;
  }
}

// "args" stands for the whole text when it is no object, is cut short or has something after it.
// Otherwise the member itself is named, whether it is unknown or has the wrong type.
TEST(DecodeStrict, ReportsOffendingMembers) {
  struct Case {
    const char* raw;
    std::vector<std::string> fields;
  } cases[] = {
      {"[1]", {"args"}},
      {"3", {"args"}},
      {R"("s")", {"args"}},
      {"{", {"args"}},
      {R"({"page_id":1})", {"page_id"}},
      {R"({"page_id":"a","other":1})", {"other"}},
      {R"({"page_id":"a"} x)", {"args"}},
  };
  for (const Case& c : cases) {
    HelloArgs a;
    EXPECT_EQ(decodeStrict(c.raw, a).fields, c.fields) << c.raw;
  }
  QuickResizeArgs q;
  EXPECT_EQ(decodeStrict(R"({"width":1.5,"height":1})", q).fields,
            std::vector<std::string>{"width"});
  // Twenty digits do not fit in 64 bits; the overflow is reported as a bad member and not cut down
  // to some other number.
  EXPECT_EQ(decodeStrict(R"({"width":99999999999999999999,"height":1})", q).fields,
            std::vector<std::string>{"width"});
  BallSurfaceArgs s;
  // A fault inside a list is named by the member path, without the index of the element.
  EXPECT_EQ(decodeStrict(R"({"hits":[{"shape":"rect","x":"1"}]})", s).fields,
            std::vector<std::string>{"hits.x"});
}

TEST(DecodeStrict, PresenceAndDuplicates) {
  PageStateArgs a;
  StrictResult r = decodeStrict(R"({"path":"/a","path":"/b","has_unsaved":null})", a);
  EXPECT_TRUE(r.fields.empty());
  EXPECT_EQ(a.path, "/b");
  EXPECT_TRUE(r.presence.Has("path"));
  EXPECT_FALSE(r.presence.Has("has_unsaved"));  // null counts as absent

  // Case-insensitive into the record, exact in the presence map.
  HelloArgs h;
  r = decodeStrict(R"({"PAGE_ID":"abc"})", h);
  EXPECT_TRUE(r.fields.empty());
  EXPECT_EQ(h.page_id, "abc");
  EXPECT_FALSE(r.presence.Has("page_id"));
}

TEST(NewReply, Shapes) {
  std::string out;
  WriteReply(out, NewReply("p1", 5, Body::Null(), nullptr));
  EXPECT_EQ(
      out,
      R"({"type":"reply","page_id":"p1","id":5,"success":true,"code":0,"msg":"","body":null})");

  out.clear();
  Error plain("磁盘满了");
  // An error without a Failure gets the general code 70103 and its own text as msg. The body
  // passed in is dropped: a failed reply does not carry the result.
  WriteReply(out, NewReply("", 6, Body{"{\"x\":1}"}, &plain));
  EXPECT_EQ(
      out,
      R"({"type":"reply","page_id":"","id":6,"success":false,"code":70103,"msg":"磁盘满了","body":null})");

  out.clear();
  // The Failure is found through the outer error, so its code, message and fields reach the page,
  // and the wrapping text does not.
  Error wrapped = BadArgs({"page_id"}).Wrap("外层");
  WriteReply(out, NewReply("p", 7, Body::Null(), &wrapped));
  EXPECT_EQ(
      out,
      R"({"type":"reply","page_id":"p","id":7,"success":false,"code":70102,"msg":"参数不合格","body":{"fields":["page_id"]}})");

  out.clear();
  WriteEvent(out, NewEvent("p", "state", Body{"{\"a\":\"<&>\"}"}));
  EXPECT_EQ(out, R"({"type":"event","page_id":"p","name":"state","body":{"a":"<&>"}})");
}

TEST(Failure, TextForm) {
  EXPECT_EQ((Failure{70102, "参数不合格", {"a", "b"}}).Text(), "70102 参数不合格 [a b]");
  EXPECT_EQ((Failure{70101, "x", {}}).Text(), "70101 x []");
}

}  // namespace
}  // namespace cvl::bridge::protocol
