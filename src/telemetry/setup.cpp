// Setting up, replacing and shutting down the process-wide tracing pipeline.

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "telemetry/batch_processor.hpp"
#include "telemetry/env.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/resource.hpp"
#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

ShutdownFunc noop() {
  return [] {};
}

// Builds exporter, resource, processor and provider, then installs the provider and the
// W3C propagator. `endpoint` empty: the exporter takes its endpoint from the environment.
Result<ShutdownFunc> install(const std::string& endpoint, bool insecure,
                             const std::string& service_name,
                             std::chrono::milliseconds shutdown_limit) {
  auto options = OtlpOptionsFromEnv(endpoint, insecure);
  if (!options) return FailWrap("otel exporter", options.error());
  Resource resource = BuildProviderResource(service_name);
  auto processor = std::make_unique<BatchSpanProcessor>(
      std::make_unique<OtlpHttpExporter>(std::move(*options)), resource, BatchOptions::FromEnv());
  auto provider = std::make_shared<Provider>(std::move(resource), Sampler::FromEnv(),
                                             SpanLimits::FromEnv(), std::move(processor));
  InstallProvider(provider);
  InstallPropagator(true);
  return ShutdownFunc(
      [provider, shutdown_limit] { provider->Shutdown(Clock::now() + shutdown_limit); });
}

}  // namespace

std::pair<ShutdownFunc, Status> InitOTEL() {
  return InitOTEL(kShutdownLimit);
}

std::pair<ShutdownFunc, Status> InitOTEL(std::chrono::milliseconds shutdown_limit) {
  // Only this variable switches tracing on; a traces-only endpoint does not.
  if (Getenv("OTEL_EXPORTER_OTLP_ENDPOINT").empty()) return {noop(), Ok()};
  std::string service = Getenv("OTEL_SERVICE_NAME");
  if (service.empty()) service = kDefaultServiceName;
  auto shutdown = install("", EnvTrue("OTEL_EXPORTER_OTLP_INSECURE"), service, shutdown_limit);
  if (!shutdown) return {noop(), tl::unexpected(shutdown.error())};
  return {std::move(*shutdown), Ok()};
}

Result<ShutdownFunc> ConfigureOTEL(const ShutdownFunc& old_shutdown, const std::string& endpoint,
                                   bool insecure, const std::string& service_name) {
  // The old provider stops and flushes, but stays installed until a new one replaces it.
  if (old_shutdown) old_shutdown();
  if (endpoint.empty()) return ShutdownFunc{};
  const std::string service = service_name.empty() ? kDefaultServiceName : service_name;
  auto shutdown = install(endpoint, insecure, service, kShutdownLimit);
  if (!shutdown) return shutdown;
  core::WriteStderrLine("[otel] Reconfigured: endpoint=" + endpoint +
                        " insecure=" + (insecure ? "true" : "false") + " service=" + service);
  return shutdown;
}

}  // namespace quorlane::telemetry
