// Trace context and telemetry settings that stream start hands to the broadcast's tmux
// session, on a private tmux server against the local service stand-in.
#include <gtest/gtest.h>

#include "orchestrator/stream.hpp"
#include "platform/format.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::orchestrator {
namespace {

using testing::ScopedEnv;

class StreamStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The info and help windows run this test binary (as the executable): with no test to
    // run they end at once, and remain-on-exit keeps the session for the checks.
    ASSERT_TRUE(tmux.NewSession("keeper", "sleep 600"));
    tmux.Tmux({"set-option", "-g", "remain-on-exit", "on"});
    deps.SpawnPane = [](const SpawnPaneArgs& args, const std::string&) -> Result<core::PaneInfo> {
      core::PaneInfo pane;
      pane.PaneId = args.PaneID;
      pane.Name = args.Name;
      pane.ClaudeSessionID = "00000000-0000-4000-8000-000000000000";
      return pane;
    };
    deps.PaneDimensions = [] { return std::pair{80, 24}; };
  }

  // Starts a broadcast and returns its session id.
  std::string start() {
    StartStreamArgs args;
    args.Status = &status;
    args.ShareProjectInfo = false;
    auto msg = StartStream(args, deps);
    auto* started = std::get_if<core::StreamStartedMsg>(&msg);
    if (auto* failed = std::get_if<core::StreamErrorMsg>(&msg)) {
      ADD_FAILURE() << failed->Err.message;
    }
    return started ? started->SessionID : "";
  }

  // A variable of the broadcast session's environment, or "<unset>".
  std::string sessionEnv(const std::string& id, const std::string& name) {
    auto r = tmux.Tmux({"show-environment", "-t", "quorlane-" + id, name});
    const std::string line = Trim(r.out);
    if (r.exit_code != 0 || !StartsWith(line, name + "=")) return "<unset>";
    return line.substr(name.size() + 1);
  }

  ScopedEnv noTests{"GTEST_FILTER", "-*"};
  testing::TempDir home;
  ScopedEnv quorlaneHome{"QUORLANE_HOME", home.path()};
  ScopedEnv userHome{"HOME", home.path()};
  testing::ServiceProcess service;
  ScopedEnv server{"ORVANTA_SERVER", service.host()};
  ScopedEnv oldServer{"ORVANT_SERVER", ""};
  ScopedEnv attributes{"OTEL_RESOURCE_ATTRIBUTES", ""};
  testing::PrivateTmux tmux;
  core::SharedStatus status;
  StreamDeps deps;
};

// The start span's context reaches the session as TRACEPARENT, so Claude Code's hooks join
// the stream's trace; the resource attributes gain the stream id, once more on each start.
TEST_F(StreamStartTest, TraceContextAndStreamIdReachTheSession) {
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  ScopedEnv team("OTEL_RESOURCE_ATTRIBUTES", "team=a");
  auto [shutdown, status_] = telemetry::InitOTEL();
  ASSERT_TRUE(status_) << status_.error().message;

  const std::string first = start();
  const std::string second = start();
  shutdown();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  Json spans = collector.WaitForSpans(2);
  std::vector<std::string> want_parents;
  for (const auto& span : spans) {
    if (span["name"] != "quorlane.stream.start") continue;
    want_parents.push_back("00-" + span["traceId"].get<std::string>() + "-" +
                           span["spanId"].get<std::string>() + "-01");
  }
  ASSERT_EQ(want_parents.size(), 2u) << spans.dump();
  EXPECT_EQ(sessionEnv(first, "TRACEPARENT"), want_parents[0]);
  EXPECT_EQ(sessionEnv(second, "TRACEPARENT"), want_parents[1]);
  EXPECT_NE(want_parents[0], want_parents[1]);
  EXPECT_EQ(sessionEnv(first, "OTEL_EXPORTER_OTLP_ENDPOINT"), collector.url());

  EXPECT_EQ(sessionEnv(first, "OTEL_RESOURCE_ATTRIBUTES"), "team=a,quorlane.stream_id=" + first);
  // The orchestrator's own value was extended by the first start; the hooks of the second
  // broadcast still read their own id, the last of the key.
  const std::string attrs = sessionEnv(second, "OTEL_RESOURCE_ATTRIBUTES");
  EXPECT_EQ(attrs, "team=a,quorlane.stream_id=" + first + ",quorlane.stream_id=" + second);
}

TEST_F(StreamStartTest, WithoutTracingNoTraceparentAndTheStreamIdAlone) {
  testing::CleanTracing clean;
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sessionEnv(id, "TRACEPARENT"), "<unset>");
  EXPECT_EQ(sessionEnv(id, "OTEL_RESOURCE_ATTRIBUTES"), "quorlane.stream_id=" + id);
}

// Settings the service hands out that point at a local collector are moved to the service
// host; resource attributes are added to ours; our own endpoint is never replaced.
TEST_F(StreamStartTest, ServiceSettingsPointingAtLocalhostAreRewritten) {
  testing::CleanTracing clean;
  ScopedEnv logs("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "");
  ScopedEnv extra("QUORLANE_TEST_URL", "");
  service.Script("start", {{"env",
                            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318"},
                             {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "https://127.0.0.1:4318/v1/logs"},
                             {"OTEL_RESOURCE_ATTRIBUTES", "env=ci"},
                             {"QUORLANE_TEST_URL", "http://collector.example:4318/x"}}}});
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sessionEnv(id, "OTEL_EXPORTER_OTLP_ENDPOINT"), "http://" + service.host());
  EXPECT_EQ(sessionEnv(id, "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"),
            "https://" + service.host() + "/v1/logs");
  EXPECT_EQ(sessionEnv(id, "OTEL_RESOURCE_ATTRIBUTES"), "quorlane.stream_id=" + id + ",env=ci");
  EXPECT_EQ(sessionEnv(id, "QUORLANE_TEST_URL"), "http://collector.example:4318/x");

  // With an endpoint of our own (a runner's proxy), the service's is not taken.
  ScopedEnv own("OTEL_EXPORTER_OTLP_ENDPOINT", "http://proxy.internal:4318");
  const std::string again = start();
  EXPECT_EQ(sessionEnv(again, "OTEL_EXPORTER_OTLP_ENDPOINT"), "http://proxy.internal:4318");
}

TEST(RewriteLocalURLTest, OnlyLocalHostsMoveToTheServiceHost) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:4318", "http://svc.example"},
      {"http://127.0.0.1:4318/v1/traces?x=1", "http://svc.example/v1/traces?x=1"},
      {"grpc+tls://localhost/p", "grpc+tls://svc.example/p"},
      {"http://collector:4318", "http://collector:4318"},
      {"team=a,url=localhost", "team=a,url=localhost"},
      {"://localhost", "://localhost"},
      {"a b://localhost", "a b://localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLocalURL(c.in, "svc.example"), c.want) << c.in;
}

}  // namespace
}  // namespace quorlane::orchestrator
