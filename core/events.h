// Live events for the pages: named server-sent events on "/events".
#pragma once

#include <chrono>
#include <string>

#include "core/server.h"
#include "core/tool.h"

namespace core {

// "event: NAME\ndata: DATA\n\n"
std::string formatEvent(const std::string& name, const std::string& data);

// Publishes one event to every connected client without waiting: a client
// whose queue is full loses this event, the others get it.
void broadcast(Tool& tool, const std::string& name, const std::string& data);

// How long a stream may stay silent before it gets a "ping" (30 s).
void setEventPingInterval(std::chrono::milliseconds interval);

// Event streams open at once. Each holds a connection; the cap keeps most of
// the server's connections free for ordinary requests.
inline constexpr size_t kMaxEventStreams = 128;

// "/events": replays the live transcripts, then streams events, with a ping
// after 30 seconds without any. Beyond kMaxEventStreams: 503.
void sseHandler(Tool& tool, Request& r);

}  // namespace core
