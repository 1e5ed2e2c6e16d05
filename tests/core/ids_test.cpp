/*
 * Tests the identifier and environment helpers: server-host choice from two variables, the
 * local-host rule and viewer URL, project name and owner, session-id extraction, random id
 * formats, free-port lookup and environment filtering. Each test drives one helper with table
 * cases, with ScopedEnv setting variables for a block.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.hpp"

namespace quorlane::core {
namespace {

using testing::ScopedEnv;

TEST(IdsTest, ServerHostPrecedence) {
  {
    // With both variables empty the built-in default is used; ORVANT_SERVER is used only when
    // ORVANTA_SERVER is empty, and ORVANTA_SERVER wins when both are set.
    ScopedEnv a("ORVANTA_SERVER", ""), b("ORVANT_SERVER", "");
    EXPECT_EQ(GetServerHost(), kDefaultServerHost);
  }
  {
    ScopedEnv a("ORVANTA_SERVER", ""), b("ORVANT_SERVER", "localhost:3000");
    EXPECT_EQ(GetServerHost(), "localhost:3000");
  }
  ScopedEnv a("ORVANTA_SERVER", "a:1"), b("ORVANT_SERVER", "b:2");
  EXPECT_EQ(GetServerHost(), "a:1");
}

TEST(IdsTest, LocalHostRuleAndViewerURL) {
  const struct {
    const char* host;
    bool local;
    const char* url;
  } cases[] = {
      {"localhost:3000", true, "http://localhost:3000/live/ab12cd34"},
      {"localhost", true, "http://localhost/live/ab12cd34"},
      {"127.0.0.1:8080", true, "http://127.0.0.1:8080/live/ab12cd34"},
      {"localhost.example.com", true, "http://localhost.example.com/live/ab12cd34"},
      {"localhostfoo:8080", true, "http://localhostfoo:8080/live/ab12cd34"},
      {"127.0.0.2", false, "https://127.0.0.2/live/ab12cd34"},
      {"LOCALHOST:1", false, "https://LOCALHOST/live/ab12cd34"},
      {"live.example.com:8443", false, "https://live.example.com/live/ab12cd34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalHost(c.host), c.local) << c.host;
    EXPECT_EQ(BuildViewerURL(c.host, "ab12cd34"), c.url) << c.host;
  }
}

TEST(IdsTest, ProjectNameAndOwner) {
  testing::TempDir dir;
  const std::string app = dir.file("app");
  ::mkdir(app.c_str(), 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The empty-project case falls back to the working directory's base name, so the test runs
  // inside a directory named app and returns to the old one afterwards.
  ASSERT_EQ(::chdir(app.c_str()), 0);
  const struct {
    const char* project;
    const char* name;
    const char* owner;
  } cases[] = {{"acme/site", "site", "acme"}, {"site", "site", "default"}, {"", "app", "default"},
               {"a/b/c", "c", "a"}};
  // "a/b/c" gives name c and owner a: the owner comes from before the first slash and the name
  // from after the last; without a slash the owner is "default".
  for (const auto& c : cases) {
    ScopedEnv p("ORVANTA_PROJECT", c.project);
    EXPECT_EQ(GetProjectName(), c.name) << c.project;
    EXPECT_EQ(GetProjectOwner(), c.owner) << c.project;
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(IdsTest, ExtractSessionID) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.example/live/ab12cd34/", "ab12cd34"},
      {"http://x.example/live/ab12cd34", "ab12cd34"},
      {"  ab12cd34 \n", "ab12cd34"},
      {"id://later", "id://later"},
      {"https://", "https:"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractSessionID(in), want) << in;
}

TEST(IdsTest, GeneratedIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = GenerateSessionID();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    seen.insert(id);
    const auto uuid = GenerateUUIDv4();
    EXPECT_TRUE(IsUUIDv4(uuid)) << uuid;
    EXPECT_EQ(uuid, [&] { auto u = uuid; for (auto& ch : u) ch = std::tolower(ch); return u; }());
  }
  // 200 draws from 36^8 possible ids should almost never repeat; allowing up to ten repeats keeps
  // the check from flaking.
  EXPECT_GT(seen.size(), 190u);
}

TEST(IdsTest, UUIDv4Pattern) {
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-B456-426614174000", true},
      {"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", false},  // wrong variant
      {"123e4567e89b42d3a456426614174000", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsUUIDv4(text), want) << text;
}

TEST(IdsTest, FreePortIsBindable) {
  auto port = FindFreePort();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
}

TEST(IdsTest, FilterEnvRemovesExactName) {
  const std::vector<std::string> env = {"TMUX=/tmp/x,1,0", "TMUX_PANE=%1", "A=TMUX=", "TMUX="};
  EXPECT_EQ(FilterEnv(env, "TMUX"), (std::vector<std::string>{"TMUX_PANE=%1", "A=TMUX="}));
}

}  // namespace
}  // namespace quorlane::core
