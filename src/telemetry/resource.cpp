/*
 * Builds the Resource for this process from built-in SDK attributes, OTEL_RESOURCE_ATTRIBUTES and
 * OTEL_SERVICE_NAME. MergeResources is the single combining step: the overriding side wins on
 * equal keys. BuildProviderResource layers the defaults, then the given service name, then the
 * environment again underneath. As a result, the argument's service.name wins over both
 * environment variables.
 */
#include "telemetry/resource.hpp"

#include <map>

#include "platform/format.hpp"
#include "telemetry/env.hpp"

namespace quorlane::telemetry {
namespace {

constexpr const char* kSdkVersion = "0.1.0";

Resource fromEnvironment() {
  Resource resource;
  resource.attributes = ParseResourceAttributes(Getenv("OTEL_RESOURCE_ATTRIBUTES"));
  const std::string service = Getenv("OTEL_SERVICE_NAME");
  if (!service.empty()) {
    // OTEL_SERVICE_NAME replaces any service.name given in OTEL_RESOURCE_ATTRIBUTES.
    resource = MergeResources(resource, Resource{{{"service.name", service}}, {}});
  }
  return resource;
}

}  // namespace

Attributes ParseResourceAttributes(std::string_view text) {
  Attributes attributes;
  for (const std::string& entry : Split(text, ',')) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(std::string_view(entry).substr(0, eq));
    auto value = PercentDecode(Trim(std::string_view(entry).substr(eq + 1)));
    // Keys are trimmed but not percent-decoded; only values are decoded.
    if (key.empty() || !value) continue;
    // A repeated key keeps its first position but takes the last value, so "a=1,b=2,a=3" gives
    // a=3, b=2.
    bool replaced = false;
    for (auto& [k, v] : attributes) {
      if (k == key) {
        v = *value;
        replaced = true;
      }
    }
    if (!replaced) attributes.emplace_back(key, *value);
  }
  return attributes;
}

Resource DefaultResource() {
  Resource sdk;
  sdk.attributes = {
      {"service.name", std::string("unknown_service:quorlane")},
      {"telemetry.sdk.language", std::string("cpp")},
      {"telemetry.sdk.name", std::string("quorlane")},
      {"telemetry.sdk.version", std::string(kSdkVersion)},
  };
  sdk.schema_url = kSchemaURL;
  return MergeResources(sdk, fromEnvironment());
}

Resource MergeResources(const Resource& base, const Resource& overriding) {
  std::map<std::string, AttributeValue> merged;
  for (const auto& [key, value] : base.attributes) merged[key] = value;
  for (const auto& [key, value] : overriding.attributes) merged[key] = value;
  Resource out;
  // The std::map leaves each key once and sorts the attributes by key.
  out.attributes.assign(merged.begin(), merged.end());
  // Differing schema versions are no failure: the newer declaration simply wins.
  out.schema_url = overriding.schema_url.empty() ? base.schema_url : overriding.schema_url;
  return out;
}

Resource BuildProviderResource(const std::string& service_name) {
  Resource service;
  service.attributes = {{"service.name", service_name}};
  service.schema_url = kSchemaURL;
  const Resource merged = MergeResources(DefaultResource(), service);
  // The environment's attributes once more beneath, losing on equal keys.
  return MergeResources(fromEnvironment(), merged);
}

}  // namespace quorlane::telemetry
