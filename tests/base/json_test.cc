/*
 * Exercises JSON in both directions: Writer appends compact text to a string, Doc::Parse turns
 * text into nodes whose raw source can still be read, and Decode fills C++ structs from such a
 * document. Decode works through the field tables set up with CVL_JSON_FIELDS and reports a fault
 * together with the member at issue. Many cases feed malformed or unusual text, since refusing it
 * is as much a part of the contract as reading good text.
 */
#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/json/write.h"

namespace cvl::json {
namespace {

TEST(JsonWriter, EscapesAndOrder) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("s")
      .String("<a href=\"x\">&</a>\n\t\x01")
      .Key("bad")
      .String(
          "a\xff"
          "b")
      .Key("sep")
      .String("\xe2\x80\xa8")
      .Key("n")
      .Int(-42)
      .Key("arr")
      .BeginArray()
      .Bool(true)
      .Null()
      .Double(0.1)
      .EndArray()
      .Key("o")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(out, R"({"s":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\t\u0001","bad":"a)"
                 "\xEF\xBF\xBD"
                 R"(b","sep":"\u2028","n":-42,"arr":[true,null,0.1],"o":{}})");
  EXPECT_FALSE(w.failed());
}

TEST(JsonWriter, DoublesInShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},         {1, "1"},        {0.5, "0.5"},   {2.0 / 3, "0.6666666666666666"},
               {-1.25, "-1.25"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012, "123456789012"}};
  for (const Case& c : cases) {
    std::string s;
    AppendDouble(s, c.v);
    EXPECT_EQ(s, c.text);
  }
  Writer w;
  // JSON has no NaN. Double reports this through the writer's failed flag, so a caller learns of
  // it only by asking.
  w.Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(w.failed());
}

TEST(JsonDoc, KeepsRawTextOfEveryMember) {
  std::string text = R"({ "a" : [1, {"b":null}] , "c":"x\u00e9", "d": -1.5e3 })";
  auto doc = Doc::Parse(text);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> raws;
  doc->ForEachChild(doc->root(), [&](const Node& n) { raws.emplace_back(doc->raw(n)); });
  EXPECT_EQ(raws, (std::vector<std::string>{R"([1, {"b":null}])", R"("x\u00e9")", "-1.5e3"}));
}

TEST(JsonDoc, FirstValueAndWhatFollows) {
  size_t end = 0;
  std::string text = R"({"a":1} {"b":2})";
  ASSERT_TRUE(Doc::ParseFirst(text, &end).ok());
  // The first object takes offsets 0 to 6, so the rest begins at 7. StartsValue passes the blank
  // there and meets an opening brace; in the next check it meets a closing one, which starts no
  // value.
  EXPECT_EQ(end, 7u);
  EXPECT_TRUE(StartsValue(text, end));
  EXPECT_FALSE(StartsValue(R"({} })", 2));
  EXPECT_FALSE(Doc::Parse(text).ok());
}

struct Inner {
  std::int64_t n = 0;
};
struct Outer {
  std::string name;
  std::optional<double> ratio;
  std::vector<Inner> items;
  Raw extra;
};

}  // namespace
}  // namespace cvl::json

CVL_JSON_FIELDS(cvl::json::Inner, CVL_JSON_FIELD(cvl::json::Inner, n));
CVL_JSON_FIELDS(cvl::json::Outer, CVL_JSON_FIELD(cvl::json::Outer, name),
                CVL_JSON_FIELD(cvl::json::Outer, ratio), CVL_JSON_FIELD(cvl::json::Outer, items),
                CVL_JSON_FIELD(cvl::json::Outer, extra));

namespace cvl::json {
namespace {

// Names match without regard to case, and null is accepted for a string, an optional and a list. A
// type fault names the path without an index (items.n), an unknown member just itself (m). The two
// rows with ratio and zzz swapped show that the first fault in text order wins.
TEST(JsonDecode, Records) {
  struct Case {
    const char* text;
    DecodeFault fault;
    const char* field;
  } cases[] = {
      {R"({"NAME":"x","ratio":0.5,"items":[{"n":1},{"N":2}],"extra":{"k":[1]}})", DecodeFault::None,
       ""},
      {R"({"name":null,"ratio":null,"items":null})", DecodeFault::None, ""},
      {R"({"name":1})", DecodeFault::Type, "name"},
      {R"({"items":[{"n":1.5}]})", DecodeFault::Type, "items.n"},
      {R"({"items":[{"m":1}]})", DecodeFault::Unknown, "m"},
      {R"({"ratio":"x","zzz":1})", DecodeFault::Type, "ratio"},
      {R"({"zzz":1,"ratio":"x"})", DecodeFault::Unknown, "zzz"},
      {R"([])", DecodeFault::Type, ""},
  };
  for (const Case& c : cases) {
    auto doc = Doc::Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << doc.error().text();
    Outer o;
    std::string field;
    EXPECT_EQ(Decode(*doc, o, &field), c.fault) << c.text;
    EXPECT_EQ(field, c.field) << c.text;
  }
  auto doc = Doc::Parse(
      R"({"NAME":"x","name":"y","ratio":0.5,"items":[{"n":1},{"N":2}],"extra":{"k":[1]}})");
  Outer o;
  ASSERT_EQ(Decode(*doc, o, nullptr), DecodeFault::None);
  // NAME and name reach the same field, so the later value, y, replaces x.
  EXPECT_EQ(o.name, "y");
  EXPECT_EQ(o.ratio, 0.5);
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[1].n, 2);
  EXPECT_EQ(o.extra.text, R"({"k":[1]})");
  // A number beyond double range is refused by the parser itself.
  EXPECT_FALSE(Doc::Parse(R"({"ratio":1e999})").ok());
  // The fourth argument makes Decode pass over unknown members: zzz is skipped and name is still
  // filled.
  Outer lenient;
  auto d2 = Doc::Parse(R"({"zzz":1,"name":"k"})");
  EXPECT_EQ(Decode(*d2, lenient, nullptr, true), DecodeFault::None);
  EXPECT_EQ(lenient.name, "k");
}

}  // namespace
}  // namespace cvl::json

namespace cvl::json {
namespace {

TEST(JsonDoc, RawTextAroundEscapesAndLiterals) {
  std::string text =
      R"({"a":"q\"\\","b":true,"c":false,"d":null,"e":"\ud83d\ude00","f":[ "x" , 1e2 ]})";
  auto doc = Doc::Parse(text);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> raws, strs;
  doc->ForEachChild(doc->root(), [&](const Node& n) {
    raws.emplace_back(doc->raw(n));
    strs.emplace_back(doc->str(n));
  });
  EXPECT_EQ(raws, (std::vector<std::string>{R"("q\"\\")", "true", "false", "null",
                                            R"("\ud83d\ude00")", R"([ "x" , 1e2 ])"}));
  // Where raw keeps the source, str gives the decoded text. Indexes 0 and 4 are the members a and
  // e; the surrogate pair in e joins into one code point of four UTF-8 bytes.
  EXPECT_EQ(strs[0], "q\"\\");
  EXPECT_EQ(strs[4], "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace cvl::json

namespace cvl::json {
namespace {

// A raw control character inside a string is no JSON, wherever the string falls in
// memory (the parser once answered differently by 16-byte alignment).
TEST(JsonDoc, RawControlCharacterIsRefusedAtEveryAlignment) {
  // An octal escape ends after three digits, so the e after \036 and the b after \001 stay
  // letters. One control character sits in a member name, the other in a value.
  std::string value = "{\"mode\":\"tasks\",\"dusks\":3,\"the\036e\":\"night\",\"x\":\"a\001b\"}";
  for (int shift = 0; shift < 32; ++shift) {
    std::string text = std::string(static_cast<size_t>(shift), ' ') + value;
    EXPECT_FALSE(Doc::Parse(text).ok()) << "shift " << shift;
    std::string fine = std::string(static_cast<size_t>(shift), ' ') +
                       R"({"a":"a long enough plain string to cross sixteen bytes","b":"\u0001"})";
    EXPECT_TRUE(Doc::Parse(fine).ok()) << "shift " << shift;
  }
}

}  // namespace
}  // namespace cvl::json
