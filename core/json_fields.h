// Reading the fields of a JSON object that a request, a reply or a file
// brings. A missing key or null keeps the field as it is; a value of another
// kind is an error that names the key and what it holds, e.g.
// "path is number, not a string". Callers that answer with a text of their
// own ("bad json") keep theirs and drop this one.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/json.h"

namespace core {

std::expected<void, std::string> readStringField(const Json& obj, const std::string& key, std::string& out);
// An integer that fits into 64 bits with a sign.
std::expected<void, std::string> readInt64Field(const Json& obj, const std::string& key, int64_t& out);
// Several text fields in the order given; stops at the first error.
std::expected<void, std::string> readStringFields(const Json& obj,
                                                  std::initializer_list<std::pair<const char*, std::string*>> fields);

}  // namespace core
