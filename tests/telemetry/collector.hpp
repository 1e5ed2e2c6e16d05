#pragma once
// The OTLP collector stand-in as a test fixture: started on 127.0.0.1 with the given
// options, stopped by its pid when the object goes. Also resets the process-wide tracing
// state and clears the OTEL_* variables a test could inherit.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {

class Collector {
 public:
  explicit Collector(std::vector<std::string> options = {});
  ~Collector();

  int port() const { return m_port; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string url() const { return "http://" + hostPort(); }

  Json Spans() const;     // every span received, as flat records
  Json Requests() const;  // one entry per trace post: contentType, headers, status
  // Waits until at least count spans arrived and returns them all.
  Json WaitForSpans(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
};

// Every OTEL_* variable the tracing code reads, unset for the life of the object, and the
// process-wide provider and propagator back to the no-op defaults on both ends.
class CleanTracing {
 public:
  CleanTracing();
  ~CleanTracing();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The first span record with the name, or null.
Json FindSpan(const Json& spans, const std::string& name);

}  // namespace quorlane::testing
