// Pieces of start-up and shutdown that main() runs in order.
#pragma once

#include <string>

#include "core/tool.h"

namespace cli {

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string makeSessionToken();

// The banner and its rule of heavy box-drawing characters.
void printBanner();

// The identity block printed before the server starts.
void printIdentity(const core::Tool& tool, int port);

// Waits until the local server answers (40 attempts, 100 ms apart).
void waitForHealth(int port);

// Reports the start to the hub, once, on its own thread.
void startHeartbeat(const core::Tool& tool, int port);

// Shows the control page: the embedded window when there is one, else the
// default browser. Returns true when a real window was shown and closed.
bool openWindow(const std::string& url);

// Stops a running recording so that its record is written.
void shutdownEverything(core::Tool& tool);

}  // namespace cli
