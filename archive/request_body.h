// Decoding of the small JSON request bodies of the archive and notes routes.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/json_fields.h"

namespace archive {

// Decodes a JSON object body into string fields. A body that is not a JSON
// object, or a listed key holding something other than a string, does not
// decode; a missing key or null leaves its field empty. Unknown keys are ignored.
inline bool decodeStringFields(const std::string& body,
                               std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto v = core::parseJSON(body);
  return v && v->is_object() && core::readStringFields(*v, fields);
}

}  // namespace archive
