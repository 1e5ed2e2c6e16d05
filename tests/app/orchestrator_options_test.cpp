/*
 * Feeds ScanOrchestratorOptions a table of argument lists, each with a small environment held in a
 * map, and compares the whole OrchestratorOptions it returns. The environment comes in as a lookup
 * function, so no real variable is read or changed. Expected values are built with opts in field
 * order, which keeps each row on one line.
 */
#include "app/orchestrator_options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorlane::app {
namespace {

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  OrchestratorOptions want;
};

// Arguments follow the field order of OrchestratorOptions, and claude defaults to empty. For
// example, the environment-fallback row puts SESSION_ID "env1" third and
// QUORLANE_RESUME_SESSION_ID "c1" last.
OrchestratorOptions opts(std::map<std::string, std::string> attrs, std::vector<std::string> plugins,
                         std::string resume, bool mode, std::string broadcast,
                         std::string claude = "") {
  return {std::move(attrs), std::move(plugins), std::move(resume), mode, std::move(broadcast),
          std::move(claude)};
}

TEST(OrchestratorOptionsTest, ScanTable) {
  // The rows fix these rules. Scanning stops at the first --session-id or --resume, so what
  // follows is ignored. Values taken by --attr and --broadcast-id are looked at again as options,
  // so "--attr x --session-id v" yields both x=--session-id and session id v. A resume URL reduces
  // to its last path part. A blank --resume keeps resume mode but takes SESSION_ID.
  const std::vector<OptionCase> cases = {
      {"no arguments", {}, {}, opts({}, {}, "", false, "")},
      {"no arguments, environment fallbacks",
       {},
       {{"SESSION_ID", "env1"}, {"BROADCAST_ID", "b1"}, {"QUORLANE_RESUME_SESSION_ID", "c1"}},
       opts({}, {}, "env1", false, "b1", "c1")},
      {"repeated attr keeps last",
       {"--attr", "team", "blue", "--attr", "team", "red"},
       {},
       opts({{"team", "red"}}, {}, "", false, "")},
      {"attr with too few arguments", {"--attr", "team"}, {}, opts({}, {}, "", false, "")},
      {"plugins in order", {"--plugin", "a", "--plugin", "b"}, {}, opts({}, {"a", "b"}, "", false, "")},
      {"resume URL with trailing slash",
       {"--resume", "https://x.example/live/abc123/"},
       {},
       opts({}, {}, "abc123", true, "")},
      {"resume bare id trimmed", {"--resume", "  abc123 \t"}, {}, opts({}, {}, "abc123", true, "")},
      {"first identity option ends the pass",
       {"--session-id", "s1", "--resume", "s2"},
       {},
       opts({}, {}, "s1", false, "")},
      {"broadcast id after resume is ignored",
       {"--resume", "s2", "--broadcast-id", "b"},
       {{"BROADCAST_ID", "envb"}},
       opts({}, {}, "s2", true, "envb")},
      {"attr value without following value",
       {"--attr", "k", "--session-id"},
       {},
       opts({{"k", "--session-id"}}, {}, "", false, "")},
      {"attr values are examined again",
       {"--attr", "x", "--session-id", "v"},
       {},
       opts({{"x", "--session-id"}}, {}, "v", false, "")},
      {"broadcast id value is examined again",
       {"--broadcast-id", "--resume", "s"},
       {},
       opts({}, {}, "s", true, "--resume")},
      {"later broadcast id overwrites",
       {"--broadcast-id", "a", "--broadcast-id", "b"},
       {},
       opts({}, {}, "", false, "b")},
      {"session id from command line wins over environment",
       {"--session-id", "cli"},
       {{"SESSION_ID", "env"}},
       opts({}, {}, "cli", false, "")},
      {"option name as last argument is ignored", {"--session-id"}, {}, opts({}, {}, "", false, "")},
      {"resume mode kept with environment session id",
       {"--resume", "   "},
       {{"SESSION_ID", "env"}},
       opts({}, {}, "env", true, "")},
  };
  for (const auto& c : cases) {
    // A missing name returns an empty string, so unset and empty read the same to the scanner.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ScanOrchestratorOptions(c.args, env), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::app
