// "/identity": who a coding assistant on this workstation works for and
// where: persona documents, location, the local API and the tools present.
#pragma once

#include <string>

#include "core/json.h"
#include "core/server.h"
#include "core/tool.h"

namespace tools {

// The repository of a working folder: the path element after the first one
// named "morva-ltd" (backslashes count as separators); empty when none.
std::string detectRepoFromCwd(const std::string& path);

// The folder holding the persona documents, or empty when none is found.
std::string personaDir(const std::string& home, const std::string& cwd);

// The names of the "mcpServers" entries of the working folder's ".mcp.json";
// an empty list when there are none.
core::Json mcpServers(const std::string& cwd);
// The working folder's ".game-cli/snapshot.json" when it exists, else empty.
std::string unitySnapshot(const std::string& cwd);

// The reply's three parts.
core::Json personaObject(const std::string& home, const std::string& cwd);
core::Json locationObject(const core::Tool& tool, const std::string& cwd);
core::Json toolsObject(const std::string& cwd);

void identityHandler(core::Tool& tool, core::Request& r);

}  // namespace tools
