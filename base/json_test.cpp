/*
 * Tests base::json using two records. Rec covers each supported member kind and OmitEmpty, and
 * holds Inner records through a vector. The tests check exact encoded text, lenient decoding, zero
 * values for missing members, stable encode-decode-encode output and the messages for parse and
 * type errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Count is OmitEmpty, so an Inner with Count 0 encodes as just {"name":...}.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  static auto JsonFields() {
    return std::make_tuple(json::Field("name", &Inner::Name), json::Field("count", &Inner::Count, json::OmitEmpty));
  }
};

// Optional and Tags are OmitEmpty; the other fields are always written, When included.
struct Rec {
  std::string Text;
  bool Flag = false;
  int Number = 0;
  double Ratio = 0;
  Time When;
  std::vector<Inner> Items;
  std::string Optional;
  std::map<std::string, int> Tags;
  static auto JsonFields() {
    return std::make_tuple(json::Field("text", &Rec::Text), json::Field("flag", &Rec::Flag),
                           json::Field("number", &Rec::Number), json::Field("ratio", &Rec::Ratio),
                           json::Field("when", &Rec::When), json::Field("items", &Rec::Items),
                           json::Field("optional", &Rec::Optional, json::OmitEmpty),
                           json::Field("tags", &Rec::Tags, json::OmitEmpty));
  }
};

TEST(Json, WritesCompactInFieldOrderWithEscapes) {
  Rec r;
  r.Text = "<a href=\"x\">&</a>\n\xE2\x80\xA8 bad\xff";
  r.Flag = true;
  r.Number = -3;
  r.Ratio = 0.5;
  r.Items = {{"one", 0}, {"two", 2}};
  // Optional and Tags are empty and so absent; When is unset, so it encodes as the zero time.
  EXPECT_EQ(json::Encode(r),
            R"({"text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\u2028 bad\ufffd","flag":true,"number":-3,)"
            R"("ratio":0.5,"when":"0001-01-01T00:00:00Z","items":[{"name":"one"},{"name":"two","count":2}]})");
}

TEST(Json, ReadsLeniently) {
  // The input covers names in other cases (TEXT, Flag, NAME), an unknown member that is skipped, a
  // duplicate "number", and a null that leaves Optional empty.
  auto r = json::Decode<Rec>(
      R"({"TEXT":"a","Flag":true,"unknown":{"x":[1,2]},"number":1,"number":2,"when":"2026-01-02T03:04:05.5Z",)"
      R"("items":[{"NAME":"x","count":4}],"optional":null,"tags":{"k":1}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "a");
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->Number, 2);  // the last of two equal names wins
  EXPECT_EQ(r->When.Format(), "2026-01-02T03:04:05.5Z");
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Name, "x");
  EXPECT_EQ(r->Items[0].Count, 4);
  EXPECT_EQ(r->Optional, "");
  EXPECT_EQ(r->Tags.at("k"), 1);
}

TEST(Json, MissingMembersKeepZeroValues) {
  auto r = json::Decode<Rec>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "");
  EXPECT_TRUE(r->When.IsZero());
}

// Comparing the two encodings checks each written field, including the time with its +01:00
// offset.
TEST(Json, RoundTrip) {
  Rec r;
  r.Text = "x&y";
  r.When = *ParseTime("2026-05-06T07:08:09.123+01:00");
  r.Tags = {{"a", 1}};
  auto back = json::Decode<Rec>(json::Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Encode(*back), json::Encode(r));
}

// 99999999999 fits int64 but not int, so it fails the range check; -888e7777 fails even in an
// unknown member because the whole text is parsed before any field is matched.
TEST(Json, ErrorsTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"text":)", "unexpected end of JSON input"},
      {"nope", "invalid character 'o' at offset 1"},
      {R"({"text":1})", "json: cannot unmarshal number into field text of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"number":1.5})", "json: cannot unmarshal number into field number of type int"},
      {R"({"number":99999999999})", "json: cannot unmarshal number into field number of type int"},
      {R"({"number":1e400})", "json: number out of range"},
      {R"({"unknown":-888e7777})", "json: number out of range"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
  };
  for (const auto& c : cases) {
    auto r = json::Decode<Rec>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // A bad time fails in ParseTime, so only the start of its message is checked.
  auto t = json::Decode<Rec>(R"({"when":"yesterday"})");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("parsing time \"yesterday\"")) << t.error().message();
}

TEST(Json, InvalidUTF8InInputIsReadAsReplacement) {
  // The lone 0xff becomes EF BF BD, the UTF-8 bytes of U+FFFD.
  auto r = json::Decode<Rec>("{\"text\":\"a\xff\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
