// Outside commands run on a caller's behalf (the studio's shell, the doctor's
// checks, the identity's version runs): none may run without end.
#pragma once

#include <string>

#include "platform/process.h"

namespace core {

// Command options with the time limit of the settings; the command, and
// everything it starts, is stopped when the limit is up.
platform::CommandOptions callerCommandOptions();

// The note for a command stopped at that limit: "[stopped after 120 s]".
std::string stoppedNote();

}  // namespace core
