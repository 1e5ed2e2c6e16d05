/*
 * Runs `quorlane hook` as a child process against a broadcast that SetUp records for id "abcd1234"
 * under a temporary QUORLANE_HOME, with its workspace in a temp dir and its host pointing at the
 * local test service. Tests call hook or hookRaw, then read what the service received through
 * posted and subtypes. Members are built in declaration order, so home, the environment override
 * and the service exist before SetUp writes the session file. A test that edits session must write
 * the file again before the binary can see the change.
 */
#pragma once
// A broadcast for hook runs: a session file in a temporary state directory whose workspace is
// a temp dir and whose service is the local stand-in, and a way to run `quorlane hook`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/session_registry.hpp"
#include "platform/subprocess.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::hooks {

using testing::ScopedEnv;
using testing::TempDir;

class HookRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace + "/src");
    session.SessionID = "abcd1234";
    session.ServerHost = service.host();
    session.Workspace = workspace;
    session.Project = "app";
    session.StartedAt = 100;
    session.PID = 1;
    ASSERT_TRUE(core::WriteSessionFile(session));
  }

  RunResult hook(const std::vector<std::string>& args, const Json& input,
                 std::vector<std::string> extra_env = {}, const std::string& cwd = {}) {
    // hook serialises the JSON; hookRaw passes any text as is, which lets tests send input that is
    // not JSON.
    return hookRaw(args, DumpJson(input), std::move(extra_env), cwd);
  }

  RunResult hookRaw(const std::vector<std::string>& args, const std::string& input,
                    std::vector<std::string> extra_env = {}, const std::string& cwd = {}) {
    RunOptions o;
    o.argv = {std::getenv("QUORLANE_BIN"), "hook"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The child gets only these variables plus extra_env, so any tracing or job settings a test
    // needs must be passed in extra_env.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                     "QUORLANE_HOME=" + home.path()};
    o.env->insert(o.env->end(), extra_env.begin(), extra_env.end());
    o.stdin_data = input;
    o.cwd = cwd;
    o.timeout = std::chrono::seconds(20);
    auto r = quorlane::Run(o);
    // A failed launch fails the test but still returns an empty RunResult, so the caller's checks
    // run without crashing.
    EXPECT_TRUE(r.has_value());
    return r ? *r : RunResult{};
  }

  // The metadata records posted so far, parsed.
  std::vector<Json> posted() {
    std::vector<Json> out;
    // Each metadata request's parsed body, in the order the service received them.
    for (const auto& r : service.Requests("/api/lives/metadata")) out.push_back(r["bodyJson"]);
    return out;
  }
  std::vector<std::string> subtypes() {
    std::vector<std::string> out;
    for (const auto& r : posted()) out.push_back(JsonStr(r, "subtype"));
    return out;
  }

  void writeTranscript(const std::string& text) {
    std::ofstream(transcript, std::ios::binary) << text;
  }

  TempDir home;
  // Sets QUORLANE_HOME in the test process as well, so in-process calls find the same session file
  // as the child does.
  ScopedEnv env{"QUORLANE_HOME", home.path()};
  TempDir work;
  // The workspace is work/app, and the transcript sits beside it rather than inside it.
  std::string workspace = work.file("app");
  std::string transcript = work.file("t.jsonl");
  testing::ServiceProcess service;
  core::SessionFile session;
};

}  // namespace quorlane::hooks
