// The studio's remaining server pieces: its page, the git server token, the
// polling endpoints for transcripts and screenshots, pasted images, opening
// a file on the desktop and the assistant's tool runner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/server.h"
#include "core/tool.h"

namespace studio {

// Outputs of the tool runner are cut to this many bytes.
inline constexpr size_t kToolOutputLimit = 10'000;
inline constexpr const char* kTruncatedMark = "\n...(truncated)";

// Every character but the last four as "*"; four or fewer: "*" only.
std::string maskToken(const std::string& token);
// The leading decimal integer of a text (optional sign); 0 when there is none.
int64_t leadingInteger(std::string_view s);
// Cuts text longer than the limit to its first kToolOutputLimit bytes and the mark.
std::string limitOutput(std::string text);
// The studio page with its two markers filled in.
std::string fillStudioPage(std::string page, const std::string& sessionToken, bool hasGiteaToken);
// The screenshot folder of a session: `screenshotPath` of the store
// configuration joined with the session when it names something that
// exists, else <store>/chunks/<session>/screenshots.
std::string screenshotFolder(const std::string& store, const std::string& session);

void studioPageHandler(core::Tool& tool, core::Request& r, const std::string& page);
void tokenHandler(core::Tool& tool, core::Request& r);
void tokenDebugHandler(core::Tool& tool, core::Request& r);
void transcriptsHandler(core::Tool& tool, core::Request& r);
void screenshotsHandler(core::Tool& tool, core::Request& r);
void pasteImageHandler(core::Tool& tool, core::Request& r);
void openHandler(core::Tool& tool, core::Request& r);
void execHandler(core::Tool& tool, core::Request& r);

}  // namespace studio
