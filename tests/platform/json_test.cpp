#include "platform/json.hpp"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

TEST(JsonTest, WriterEscapesAndOrders) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"map keys ascending by byte", Json{{"b", 1}, {"B", 2}, {"a", 3}}, R"({"B":2,"a":3,"b":1})"},
      {"html characters", Json{{"t", "<a href=\"x\">&</a>"}},
       R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"line and paragraph separators", Json("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"),
       R"("a\u2028b\u2029c")"},
      {"invalid UTF-8 becomes U+FFFD", Json(std::string("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\""},
      {"control characters", Json("\x01\n"), R"("\u0001\n")"},
      {"other UTF-8 kept", Json("é→"), "\"é→\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.value), c.want) << c.name;
}

TEST(JsonTest, RecordsKeepDeclarationOrderAndIndent) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson::array({"x"});
  EXPECT_EQ(DumpJson(record, 2), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonTest, ParseErrorsAreValues) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto parsed = ParseJson(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message.rfind("invalid JSON: ", 0), 0u);
  }
}

TEST(JsonTest, LenientMemberReads) {
  const Json j = Json::parse(R"({"s":"x","n":5,"f":2.9,"b":true,"wrong":[1]})");
  EXPECT_EQ(JsonStr(j, "s"), "x");
  EXPECT_EQ(JsonStr(j, "n", "fb"), "fb");
  EXPECT_EQ(JsonInt(j, "n"), 5);
  EXPECT_EQ(JsonInt(j, "f"), 2);
  EXPECT_EQ(JsonInt(j, "missing", 7), 7);
  EXPECT_TRUE(JsonBool(j, "b"));
  EXPECT_FALSE(JsonBool(j, "wrong"));
  EXPECT_EQ(JsonStr(Json::array(), "s", "fb"), "fb");
}

}  // namespace
}  // namespace quorlane
