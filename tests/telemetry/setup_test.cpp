/*
 * Tests how InitOTEL and ConfigureOTEL build tracing from the environment, and how traces cross
 * process boundaries. Most tests use ScopedEnv to point OTEL_EXPORTER_OTLP_ENDPOINT at a local
 * testing::Collector, initialise, end a span and call the returned shutdown. Only after that do
 * they read collector.Spans(), finding spans by name. ConfigureOTEL takes the running shutdown,
 * replaces the set-up and writes a line to standard error, which StderrCapture diverts into a
 * file. The last tests run real executables as children: the hook role, joining a parent trace
 * passed in TRACEPARENT, and a copied trace_child, showing where PluginDir looks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "collector.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::telemetry {
namespace {

using testing::CleanTracing;
using testing::Collector;
using testing::FindSpan;
using testing::ScopedEnv;

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  // Saves a duplicate of descriptor 2 before dup2 points it at the truncated 0600 file; this order
  // matters because dup2 would otherwise close the only handle on the real stderr. The file's own
  // descriptor is closed at once since descriptor 2 now keeps the file open.
  StderrCapture() : m_path(m_dir.file("stderr")) {
    m_saved = ::dup(2);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores stderr before reading, so the file holds everything written so far and nothing later
  // lands in it; a second call just rereads the same file.
  std::string Text() {
    restore();
    return testing::ReadWholeFile(m_path);
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  // m_dir is declared before m_path because the constructor initialises m_path from m_dir.file().
  testing::TempDir m_dir;
  std::string m_path;
  int m_saved = -1;
};

TEST(InitOTELTest, WithoutTheEndpointNothingIsInstalled) {
  struct Case {
    std::string name;
    std::string var;
  };
  const std::vector<Case> cases = {
      {"nothing set", ""},
      {"traces endpoint alone", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"},
  };
  // Neither case sets OTEL_EXPORTER_OTLP_ENDPOINT; the traces-only endpoint alone is not enough,
  // and InitOTEL still succeeds with a callable shutdown but installs no provider.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanTracing clean;
    std::optional<ScopedEnv> env;
    if (!c.var.empty()) env.emplace(c.var, "http://127.0.0.1:9/v1/traces");
    auto [shutdown, status] = InitOTEL();
    EXPECT_TRUE(status);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(CurrentProvider(), nullptr);
    auto span = Tracer().StartSpan("quorlane.stream.start");
    EXPECT_FALSE(span.IsRecording());
    EXPECT_EQ(TraceparentFromContext(Context::WithSpan(span)), "");
    // The propagator is not installed either, so even a valid header gives no parent.
    EXPECT_FALSE(ContextFromTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01")
                     .HasParent());
    shutdown();
  }
}

TEST(InitOTELTest, ServiceNameAndResourceRules) {
  struct Case {
    std::string name;
    std::string service_env;
    std::string resource_env;
    std::string want_service;
    std::string want_team;
  };
  // OTEL_SERVICE_NAME beats a service.name in OTEL_RESOURCE_ATTRIBUTES, which on its own cannot
  // replace quorlane-cli; values are percent-decoded, so team=a%20b becomes a b, and the blank
  // after the comma does not stop quorlane.stream_id from being read.
  const std::vector<Case> cases = {
      {"default", "", "", "quorlane-cli", ""},
      {"variable wins over attributes", "x", "service.name=y,team=a", "x", "a"},
      {"attributes cannot rename", "", "service.name=y", "quorlane-cli", ""},
      {"decoded values", "", "team=a%20b, quorlane.stream_id=ab12cd34", "quorlane-cli", "a b"},
  };
  // One collector serves all cases, and each span name carries the case name so FindSpan picks out
  // that case's span.
  CleanTracing clean_outer;
  Collector collector;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanTracing clean;
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
    ScopedEnv service("OTEL_SERVICE_NAME", c.service_env);
    ScopedEnv attributes("OTEL_RESOURCE_ATTRIBUTES", c.resource_env);
    auto [shutdown, status] = InitOTEL();
    ASSERT_TRUE(status) << status.error().message;
    Tracer().StartSpan("quorlane.case." + c.name).End();
    shutdown();
    const Json span = FindSpan(collector.Spans(), "quorlane.case." + c.name);
    ASSERT_FALSE(span.is_null());
    const Json& resource = span["resource"];
    EXPECT_EQ(resource["service.name"], c.want_service);
    EXPECT_EQ(resource.value("team", ""), c.want_team);
    EXPECT_EQ(resource["telemetry.sdk.language"], "cpp");
    EXPECT_EQ(span["schemaUrl"], "https://opentelemetry.io/schemas/1.26.0");
    EXPECT_EQ(span["scope"]["name"], "quorlane-cli");
    if (c.name == "decoded values") {
      EXPECT_EQ(resource["quorlane.stream_id"], "ab12cd34");
    }
  }
}

TEST(InitOTELTest, InsecureSpellingChoosesPlainHttp) {
  struct Case {
    std::string insecure;
    bool want_delivered;
  };
  // With a bare host:port the scheme comes from OTEL_EXPORTER_OTLP_INSECURE: TRUE and true both
  // choose plain http and the plain-HTTP collector gets 1 span, while 1 does not count as
  // insecure, so export goes out as https and 0 spans arrive.
  const std::vector<Case> cases = {{"TRUE", true}, {"true", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insecure);
    CleanTracing clean;
    Collector collector;
    // host:port without a scheme: https unless insecure is asked for.
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.hostPort());
    ScopedEnv insecure("OTEL_EXPORTER_OTLP_INSECURE", c.insecure);
    auto [shutdown, status] = InitOTEL();
    ASSERT_TRUE(status) << status.error().message;
    Tracer().StartSpan("quorlane.insecure").End();
    shutdown();
    EXPECT_EQ(collector.Spans().size(), c.want_delivered ? 1u : 0u);
  }
}

TEST(InitOTELTest, BadExporterSettingsLeaveTracingOff) {
  CleanTracing clean;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://127.0.0.1:9");
  auto [shutdown, status] = InitOTEL();
  ASSERT_FALSE(status);
  // rfind at position 0 is a prefix test: the message must begin with "otel exporter: ".
  EXPECT_EQ(status.error().message.rfind("otel exporter: ", 0), 0u) << status.error().message;
  ASSERT_TRUE(shutdown);
  shutdown();
  EXPECT_FALSE(Tracer().StartSpan("quorlane.off").IsRecording());
}

// Claude Code's telemetry settings, copied into the session, often ask for grpc or another
// compression: the hook's spans still reach the collector in the default encoding.
TEST(InitOTELTest, UnknownProtocolOrCompressionKeepsTracingOn) {
  struct Case {
    std::string var;
    std::string value;
  };
  const std::vector<Case> cases = {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
                                   {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd"}};
  CleanTracing clean_outer;
  Collector collector;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CleanTracing clean;
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
    ScopedEnv setting(c.var, c.value);
    auto [shutdown, status] = InitOTEL();
    ASSERT_TRUE(status) << status.error().message;
    Tracer().StartSpan("quorlane.fallback." + c.value).End();
    shutdown();
    EXPECT_FALSE(FindSpan(collector.Spans(), "quorlane.fallback." + c.value).is_null());
  }
}

TEST(ConfigureOTELTest, WritesTheReconfigurationLine) {
  CleanTracing clean;
  StderrCapture capture;
  // A null old shutdown is accepted, and the empty service name appears as quorlane-cli in the
  // line.
  auto shutdown = ConfigureOTEL(nullptr, "localhost:21208", true, "");
  // Text() runs right after the call and before any assertion, so the comparison sees only what
  // ConfigureOTEL wrote and later output goes to the real stderr.
  const std::string text = capture.Text();
  ASSERT_TRUE(shutdown) << shutdown.error().message;
  ASSERT_TRUE(*shutdown);
  EXPECT_EQ(text,
            "[otel] Reconfigured: endpoint=localhost:21208 insecure=true service=quorlane-cli\n");
  (*shutdown)();
}

TEST(ConfigureOTELTest, ReplacesTheRunningSetUp) {
  CleanTracing clean;
  Collector first;
  Collector second;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", first.url());
  auto [old_shutdown, status] = InitOTEL();
  ASSERT_TRUE(status);
  Tracer().StartSpan("quorlane.before").End();
  // Left open across the switch; ConfigureOTEL stops the first provider, so ending this span
  // afterwards reaches neither collector.
  auto open_across = Tracer().StartSpan("quorlane.open_across");

  StderrCapture capture;
  // second.hostPort() has no scheme, and insecure true makes it plain http; the new resource takes
  // service.name station.
  auto shutdown = ConfigureOTEL(old_shutdown, second.hostPort(), true, "station");
  capture.Text();
  ASSERT_TRUE(shutdown) << shutdown.error().message;
  open_across.End();  // ends on the stopped provider: dropped
  Tracer().StartSpan("quorlane.after").End();
  (*shutdown)();
  old_shutdown();  // calling an old shutdown again is harmless

  const Json first_spans = first.Spans();
  // One span per collector: before went to the first, after to the second, and the span open
  // across the switch is in neither.
  ASSERT_EQ(first_spans.size(), 1u) << first_spans.dump();
  EXPECT_EQ(first_spans[0]["name"], "quorlane.before");
  const Json second_spans = second.Spans();
  ASSERT_EQ(second_spans.size(), 1u) << second_spans.dump();
  EXPECT_EQ(second_spans[0]["name"], "quorlane.after");
  EXPECT_EQ(second_spans[0]["resource"]["service.name"], "station");
}

TEST(ConfigureOTELTest, EmptyEndpointStopsTracingAndFailuresKeepItStopped) {
  struct Case {
    std::string name;
    std::string endpoint;
    bool want_ok;
  };
  // An empty endpoint succeeds and returns an empty function, while an endpoint with a scheme
  // fails with the otel exporter: prefix; both leave tracing stopped.
  const std::vector<Case> cases = {
      {"empty endpoint", "", true},
      {"endpoint with a scheme", "http://127.0.0.1:9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanTracing clean;
    Collector collector;
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
    auto [old_shutdown, status] = InitOTEL();
    ASSERT_TRUE(status);
    auto result = ConfigureOTEL(old_shutdown, c.endpoint, false, "");
    EXPECT_EQ(result.has_value(), c.want_ok);
    if (result) {
      EXPECT_FALSE(*result);  // no shutdown operation
    } else {
      EXPECT_EQ(result.error().message.rfind("otel exporter: ", 0), 0u);
    }
    // The old provider is stopped: nothing more reaches its collector.
    Tracer().StartSpan("quorlane.dropped").End();
    old_shutdown();
    EXPECT_TRUE(collector.Spans().empty());
  }
}

// Runs a program with extra environment entries (and no OTEL_* or TRACEPARENT of ours) and
// the input on its standard input; returns its standard output.
std::string runChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env, const std::string& input = {}) {
  // Copies the current environment minus every OTEL_ entry and TRACEPARENT, then appends
  // extra_env, so the child sees only the settings the test passes.
  RunOptions options;
  options.argv = argv;
  std::vector<std::string> env;
  for (const auto& entry : CurrentEnvironment()) {
    if (!entry.starts_with("OTEL_") && !entry.starts_with("TRACEPARENT=")) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  options.env = env;
  options.stdin_data = input;
  options.timeout = std::chrono::seconds(20);
  auto result = Run(options);
  // A failed spawn or a non-ok result becomes a failed: text carrying stderr or the error message,
  // so the caller's comparison fails and shows why.
  if (!result || !result->ok()) return "failed: " + (result ? result->err : result.error().message);
  return Trim(result->out);
}

// The real hook role for a tool event, outside any broadcast: it answers nothing, but opens
// and flushes its "quorlane.hook" span.
std::string runHook(std::vector<std::string> extra_env) {
  // A fresh temporary directory per run serves as both HOME and QUORLANE_HOME; the binary path
  // comes from QUORLANE_BIN and the child gets {} on stdin.
  testing::TempDir home;
  extra_env.push_back("HOME=" + home.path());
  extra_env.push_back("QUORLANE_HOME=" + home.path());
  return runChild({Getenv("QUORLANE_BIN"), "hook", "tool"}, extra_env, "{}");
}

TEST(TracePropagationTest, HookProcessJoinsTheParentsTrace) {
  CleanTracing clean;
  Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  auto [shutdown, status] = InitOTEL();
  ASSERT_TRUE(status);
  // The parent lives in this process; its 55-character header reaches the child through
  // TRACEPARENT.
  auto parent = Tracer().StartSpan("quorlane.stream.start");
  const std::string traceparent = TraceparentFromContext(Context::WithSpan(parent));
  ASSERT_EQ(traceparent.size(), 55u);

  EXPECT_EQ(runHook({"TRACEPARENT=" + traceparent, "OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url(),
                     "OTEL_RESOURCE_ATTRIBUTES=team=a,quorlane.stream_id=ab12cd34"}),
            "");
  // The parent is ended and flushed only after the child has exited, and WaitForSpans(2) waits for
  // both exports because they come from two processes.
  parent.End();
  shutdown();

  const Json spans = collector.WaitForSpans(2);
  const Json p = FindSpan(spans, "quorlane.stream.start");
  const Json c = FindSpan(spans, "quorlane.hook");
  ASSERT_FALSE(p.is_null());
  ASSERT_FALSE(c.is_null()) << spans.dump();
  EXPECT_EQ(c["traceId"], p["traceId"]);
  EXPECT_EQ(c["parentSpanId"], p["spanId"]);
  EXPECT_EQ(c["flags"].get<int>() & 0x300, 0x300);  // the parent came from another process
  // hook.type comes from the tool argument given in runHook, and the resource entries come from
  // OTEL_RESOURCE_ATTRIBUTES in the child's environment.
  EXPECT_EQ(c["attributes"]["hook.type"], "tool");
  EXPECT_EQ(c["resource"]["quorlane.stream_id"], "ab12cd34");
  EXPECT_EQ(c["resource"]["team"], "a");
  EXPECT_EQ(c["scope"]["name"], "quorlane-cli");
}

TEST(TracePropagationTest, MalformedTraceparentStartsANewTrace) {
  CleanTracing clean;
  Collector collector;
  const std::vector<std::string> values = {
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01", "junk"};
  // This process never calls InitOTEL, so only the children export; each header (upper-case hex,
  // an all-zero trace id, junk) is refused by the child, which then starts a root span with a new
  // trace.
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(runHook({"TRACEPARENT=" + value, "OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url()}),
              "");
  }
  const Json spans = collector.WaitForSpans(values.size());
  ASSERT_EQ(spans.size(), values.size());
  for (const auto& span : spans) {
    EXPECT_EQ(span["name"], "quorlane.hook");
    EXPECT_EQ(span["parentSpanId"], "");
    EXPECT_NE(span["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  }
}

TEST(PluginDirTest, LooksBesideTheResolvedExecutable) {
  struct Case {
    std::string name;
    int plugin;  // 0 none, 1 directory, 2 plain file
    bool want_found;
  };
  // PluginDir must resolve the symlink and look for the plug-in directory beside the real
  // executable, counting it only when it is a directory.
  const std::vector<Case> cases = {
      {"directory", 1, true}, {"plain file", 2, false}, {"missing", 0, false}};
  namespace fs = std::filesystem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::create_directories(dir.file("real"));
    fs::create_directories(dir.file("bin"));
    // trace_child is copied to real/quorlane and given owner read, write and execute; bin/quorlane
    // is a symlink to it and is the path actually run.
    fs::copy_file(QUORLANE_TRACE_CHILD_BIN, dir.file("real/quorlane"));
    fs::permissions(dir.file("real/quorlane"), fs::perms::owner_all);
    fs::create_symlink(dir.file("real/quorlane"), dir.file("bin/quorlane"));
    // A plug-in beside the link must be ignored.
    fs::create_directories(dir.file("bin/claude-plugin"));
    if (c.plugin == 1) fs::create_directories(dir.file("real/claude-plugin"));
    if (c.plugin == 2) std::ofstream(dir.file("real/claude-plugin")) << "x";
    // A plain file or a missing entry prints an empty line, which Trim in runChild turns into an
    // empty string.
    const std::string out = runChild({dir.file("bin/quorlane"), "plugin-dir"}, {});
    // canonical() resolves any links in the temp directory's path so it matches the fully resolved
    // path the child prints.
    EXPECT_EQ(out, c.want_found ? fs::canonical(dir.file("real")).string() + "/claude-plugin" : "");
  }
}

}  // namespace
}  // namespace quorlane::telemetry
