// The pages served by the program, embedded at build time from web/*.html.
#pragma once

namespace web {

// The control page template: four "%s" places (version, user, machine,
// session token); every literal percent sign is doubled.
extern const char* const kControlHtml;

}  // namespace web
