// The pages served by the program, embedded at build time from web/*.html.
#pragma once

namespace web {

// The control page template: four "%s" places (version, user, machine,
// session token); every literal percent sign is doubled.
extern const char* const kControlHtml;

// The studio page template: its first "TOKEN_PLACEHOLDER" becomes the session
// token, every "__HAS_GITEA_TOKEN__" true or false.
extern const char* const kStudioHtml;

}  // namespace web
