/*
 * Builds the command options for caller-run commands from the settings' time limit, and the note
 * shown when a command hits that limit.
 */
#include "core/commands.h"

#include "core/settings.h"
#include "core/text.h"

namespace core {

platform::CommandOptions callerCommandOptions() {
  platform::CommandOptions opts;
  opts.timeLimitMs = commandTimeLimitSeconds() * 1000;
  opts.ownGroup = true;
  return opts;
}

std::string stoppedNote() { return strf("[stopped after %ld s]", commandTimeLimitSeconds()); }

}  // namespace core
