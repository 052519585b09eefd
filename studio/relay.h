// Relays from the studio to the hub's language and image models and to the
// git server's file contents, adding the hub token on the way.
#pragma once

#include <cstddef>

#include "core/server.h"
#include "core/tool.h"

namespace studio {

// Whole exchange with the hub for the chat and image relays.
inline constexpr long kInferenceTimeoutMs = 300'000;
// The most of a remote file that is answered, decoded.
inline constexpr size_t kRemoteFileLimit = 1u << 20;

void agentChatHandler(core::Tool& tool, core::Request& r);
void agentNameHandler(core::Tool& tool, core::Request& r);
void imageGenerationHandler(core::Tool& tool, core::Request& r);
void remoteFileHandler(core::Tool& tool, core::Request& r);

}  // namespace studio
