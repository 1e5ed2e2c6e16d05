#include "platform/format.hpp"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

TEST(FormatTest, QuoteLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"é", "\"é\""},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(FormatTest, DurationText) {
  const std::pair<long, const char*> cases[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m0s"}, {65, "1m5s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"},
      {90061, "25h1m1s"}};
  for (const auto& [secs, want] : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::seconds(secs)), want) << secs;
  }
}

TEST(FormatTest, ShellQuoting) {
  EXPECT_EQ(ShellQuote("it's"), R"('it'"'"'s')");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuoteIfNeeded("/usr/local/bin/quorlane"), "/usr/local/bin/quorlane");
  EXPECT_EQ(ShellQuoteIfNeeded("/tmp/my dir"), "'/tmp/my dir'");
  EXPECT_EQ(ShellQuoteIfNeeded("$(rm -rf /)"), "'$(rm -rf /)'");
  EXPECT_EQ(ShellQuoteIfNeeded(""), "''");
}

TEST(FormatTest, SplitJoinTrim) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(Trim(" \t x y \n"), "x y");
  EXPECT_EQ(Trim("   "), "");
}

}  // namespace
}  // namespace quorlane
