#pragma once
// The Messages API reply built from content blocks: one message object for a plain request,
// or the server-sent events of a streamed one (message_start, content_block_start, deltas and
// content_block_stop per block, message_delta with the stop reason, message_stop).

#include <string>

#include "platform/json.hpp"

namespace quorlane::tools::model {

struct MessageHead {
  std::string id;     // "msg_..."
  std::string model;  // echoed from the request
  int inputTokens = 0;
};

// "tool_use" when a block calls a tool, else "end_turn".
std::string StopReason(const Json& blocks);
// A rough count, four characters a token, as a real model would report some usage.
int TokenEstimate(std::size_t characters);

std::string MessageJson(const MessageHead& head, const Json& blocks);
// Text is sent in pieces of at most chunk bytes and tool input as partial JSON in two halves,
// so a client must join deltas the way it does for the real service.
std::string MessageEvents(const MessageHead& head, const Json& blocks, std::size_t chunk = 24);

}  // namespace quorlane::tools::model
