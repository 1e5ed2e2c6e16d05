#pragma once
// The metadata envelope and its transport to the service.

#include <cstdint>
#include <string>

#include "core/session_registry.hpp"
#include "platform/json.hpp"

namespace quorlane::hooks {

// {"sessionId", "subtype", "timestamp", "type": "metadata"}; the subtype's members are added
// by the caller. Keys come out sorted when written.
Json NewMetadata(const core::SessionFile& session, const std::string& subtype, int64_t timestamp);

// Unix time in whole seconds.
int64_t NowSeconds();

// POSTs the payload to the broadcast's service at /api/lives/metadata, with the stored login
// as a bearer token when there is one. Never fails towards the caller: failures end up on the
// span and in the hook debug log. No time limit and no retry.
void HookPostMetadata(const core::SessionFile& session, const std::string& payload);

// Writes the record with the program's JSON conventions and posts it.
void PostMetadataRecord(const core::SessionFile& session, const Json& record);

}  // namespace quorlane::hooks
