// Team chat, meetings and call rooms, passed through to the hub with the
// workstation's hub token.
#pragma once

#include <chrono>

#include "core/server.h"
#include "core/tool.h"

namespace relay {

void registerRelayRoutes(core::Router& router, core::Tool& tool);

// Keeps tool.chatUnread fresh: asks the hub for the user's unread count every
// unreadPollPeriod(), for as long as the process runs.
void startUnreadPoller(core::Tool& tool);
// 15 s, or MORVA_UNREAD_PERIOD_MS milliseconds when that is set (read once).
std::chrono::milliseconds unreadPollPeriod();

// The unread count in a hub reply: its integer "total", else 0.
int64_t unreadTotal(const std::string& body);

}  // namespace relay
