#pragma once
// The resource that every exported span carries: who is sending.

#include <string>
#include <string_view>

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {

// OTEL_RESOURCE_ATTRIBUTES text: "k1=v1,k2=v2" with percent-decoded values. Entries without
// a key or with a broken escape are skipped.
Attributes ParseResourceAttributes(std::string_view text);

// The SDK's identity attributes beneath the attributes named by OTEL_RESOURCE_ATTRIBUTES
// and OTEL_SERVICE_NAME.
Resource DefaultResource();

// Keys of overriding win; its schema URL wins when it has one. Attributes come out sorted.
Resource MergeResources(const Resource& base, const Resource& overriding);

// The provider's resource: the default resource under service.name = service_name, with the
// semantic-conventions schema URL.
Resource BuildProviderResource(const std::string& service_name);

}  // namespace quorlane::telemetry
