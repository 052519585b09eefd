// "/health", the control page handler and the other routes core owns.
#pragma once

#include <string>
#include <vector>

#include "core/server.h"
#include "core/tool.h"

namespace core {

// The expected spoken languages of a user, as language numbers (English 15, Turkish 75).
std::vector<int> userLangs(const std::string& user);

// Fills a page template: "%s" takes the next value, "%%" is a literal percent sign.
std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& values);

void healthHandler(Tool& tool, Request& r);

// Registers "/health", "/events", "/ui" and "/" (the fallback for every path
// no route names). `pageTemplate` is the control page with four "%s" places.
void registerCoreRoutes(Router& router, Tool& tool, const std::string& pageTemplate);

}  // namespace core
