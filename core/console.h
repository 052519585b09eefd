// Console output: one whole line per call, so that lines from concurrent
// tasks never mix. Progress goes to standard output, failures to standard error.
#pragma once

#include <string>

namespace core {

void sayOut(const std::string& line);  // standard output
void sayErr(const std::string& line);  // standard error

}  // namespace core
