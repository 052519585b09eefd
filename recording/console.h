// Console output of the recording feature: one whole line per call, so that
// lines from concurrent tasks never mix.
#pragma once

#include <string>

namespace recording {

void sayOut(const std::string& line);  // standard output
void sayErr(const std::string& line);  // standard error

}  // namespace recording
