#pragma once
// Fixtures for running the real Claude Code against the stand-ins: a temporary home (HOME and
// QUORLANE_HOME) prepared so Claude Code starts without questions, a git work tree, the
// model and service stand-ins, and Claude Code in print mode with the built plug-in. The
// broadcast fixture adds the orchestrator in a private tmux, driven through its control
// socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/subprocess.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::agent {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Claude Code's offline environment with QUORLANE_HOME, plus extra NAME=value entries.
  std::vector<std::string> claudeEnv(const std::vector<std::string>& extra = {}) const;
  // Runs Claude Code with the arguments in the work tree.
  RunResult claude(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) const;
  // `claude -p prompt` as a broadcast launches it: permissions bypassed, the built plug-in.
  RunResult claudePrint(const std::string& prompt,
                        const std::vector<std::string>& extra_env = {}) const;

  // Registers a broadcast of the work tree on the service stand-in, as a running orchestrator
  // would; returns its session id.
  std::string registerBroadcast() const;
  // The metadata records the service received, in order.
  std::vector<Json> metadata() const;
  std::vector<std::string> subtypes() const;
  // Runs git in the work tree; returns its standard output.
  std::string git(const std::vector<std::string>& args) const;

  testing::TempDir home;
  testing::ScopedEnv quorlaneHome{"QUORLANE_HOME", home.path()};
  std::string work = home.file("work");
  testing::ServiceProcess service;
  testing::ModelProcess model;
};

// The orchestrator in a private tmux server whose environment is Claude Code's offline one,
// so the Claude Code it launches in a pane talks to the model stand-in.
class BroadcastTest : public AgentTest {
 protected:
  // Starts quorlane with the arguments (a shell word list) and extra NAME=value entries in
  // the work tree; the pane runs the real Claude Code when real_claude, else the stand-in.
  void startOrchestrator(const std::string& args, const std::vector<std::string>& extra_env,
                         bool real_claude);
  // Starts a broadcast and waits until it is live; returns /status.
  Json goLive();

  Result<HttpResponse> control(const std::string& method, const std::string& path,
                               const std::string& body = "") const;
  Json status() const;
  std::string errors() const;  // the orchestrator's standard error

  testing::PrivateTmux tmux;
};

}  // namespace quorlane::agent
