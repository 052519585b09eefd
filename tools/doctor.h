// The doctor: one table of checks that says whether the workstation is fit
// for work, and the four repairs it can make on request.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace tools {

struct CheckRow {
  std::string tool;
  std::string status;  // "OK", "WARN" or "MISS"
  std::string detail;
  std::string fix;     // written only when not empty

  core::Json toJSON() const;
};

// One row for a command-line tool: missing, failing, or its first line.
CheckRow checkTool(const std::string& name, const std::vector<std::string>& args);

// Every check, in order.
std::vector<CheckRow> runDoctorChecks(const core::Tool& tool);

// The rows of the hosts file check and its repair, kept apart for testing.
bool isStaleHostsLine(const std::string& line);  // the line as it stands; trimmed here
std::vector<std::string> staleHostsEntries(const std::string& content);
// The content without stale lines (other lines byte for byte) and the count removed.
std::pair<std::string, int> removeStaleHostsLines(const std::string& content);

// An age as "45s", "4m12s", "1h0m5s".
std::string formatAge(long long seconds);

// The first line of a tool's output, trimmed and cut to at most 80 bytes
// (never inside a UTF-8 character).
std::string firstLine80(const std::string& output);

// Runs one named repair; the fix reply.
core::Json runFix(const std::string& code);

void registerDoctorRoutes(core::Router& router, core::Tool& tool);

}  // namespace tools
