/*
 * Tests for adding and removing the plugin's MCP server entry in a directory's .mcp.json. A fresh
 * file gets exact pretty-printed, key-sorted JSON with mode 0644. Injecting again replaces one
 * named entry while other servers and top-level keys stay. An unparsable file is overwritten on
 * injection, but removal leaves any file it cannot read as a server map unchanged, byte for byte.
 */
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::mcp {
namespace {

class MCPConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // "<missing>" marks an absent file.
  std::string text() { return ReadFile(dir.file(".mcp.json")).value_or("<missing>"); }
  void put(const std::string& t) { std::ofstream(dir.file(".mcp.json")) << t; }
};

TEST_F(MCPConfigTest, FreshFileHasOneSortedEntry) {
  ASSERT_TRUE(InjectPluginMCP("quorlane", "/usr/local/bin/quorlane", std::map<std::string, std::string>{
                                  {"Z", "1"}, {"A", "<&>"}}, dir.path()));
  EXPECT_EQ(text(),
            "{\n  \"mcpServers\": {\n    \"quorlane\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"serve\",\n        \"--plugin\",\n        \"quorlane\"\n      ],\n"
            "      \"command\": \"/usr/local/bin/quorlane\",\n      \"env\": {\n"
            "        \"A\": \"\\u003c\\u0026\\u003e\",\n        \"Z\": \"1\"\n      }\n    }\n  }\n}");
  struct stat st {};
  ::stat(dir.file(".mcp.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MCPConfigTest, OtherContentSurvivesInjectionAndRemoval) {
  put(R"({"zzz":{"keep":true},"mcpServers":{"other":{"command":"x"}}})");
  ASSERT_TRUE(InjectPluginMCP("quorlane", "/bin/q", std::nullopt, dir.path()));
  ASSERT_TRUE(InjectPluginMCP("extra", "/bin/q", std::nullopt, dir.path()));
  // Injecting the same name again overwrites its command in place.
  ASSERT_TRUE(InjectPluginMCP("quorlane", "/bin/q2", std::nullopt, dir.path()));
  auto j = Json::parse(text());
  EXPECT_EQ(j["zzz"]["keep"], true);
  EXPECT_EQ(j["mcpServers"]["other"]["command"], "x");
  EXPECT_EQ(j["mcpServers"]["quorlane"]["command"], "/bin/q2");
  // With no env map the entry has no env value.
  EXPECT_TRUE(j["mcpServers"]["quorlane"]["env"].is_null());
  // Removal drops only the quorlane entry; the entry injected as "extra" stays.
  RemoveMCPConfig(dir.path());
  j = Json::parse(text());
  EXPECT_FALSE(j["mcpServers"].contains("quorlane"));
  EXPECT_TRUE(j["mcpServers"].contains("extra"));
  EXPECT_TRUE(j["mcpServers"].contains("other"));
}

TEST_F(MCPConfigTest, InvalidFileIsReplacedAndLastRemovalLeavesEmptyObject) {
  put("{not json");
  ASSERT_TRUE(InjectPluginMCP("quorlane", "/bin/q", std::map<std::string, std::string>{}, dir.path()));
  EXPECT_EQ(Json::parse(text())["mcpServers"].size(), 1u);
  RemoveMCPConfig(dir.path());
  // Once the last server is gone, the mcpServers key goes too, leaving "{}".
  EXPECT_EQ(text(), "{}");
}

TEST_F(MCPConfigTest, RemovalLeavesForeignFilesUntouched) {
  const struct {
    const char* content;
  } cases[] = {{"{not json"}, {R"({"mcpServers":[1]})"}, {R"({"other":1})"}, {"[1,2]"}};
  for (const auto& c : cases) {
    put(c.content);
    RemoveMCPConfig(dir.path());
    EXPECT_EQ(text(), c.content);
  }
  ::unlink(dir.file(".mcp.json").c_str());
  // Removing from a directory with no file does not create one.
  RemoveMCPConfig(dir.path());
  EXPECT_EQ(text(), "<missing>");
}

}  // namespace
}  // namespace quorlane::mcp
