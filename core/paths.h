// The one rule for strings from outside (a request, a stored record, a hub
// reply) that become part of a path, and confinement of the result to a root
// folder. Every feature builds such paths through these functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace core {

// Checks one name before it becomes one component of a path. Refused: empty,
// "." and "..", a NUL or any other control character, "/" or "\", and text
// that is not valid UTF-8 (overlong forms of "/" and "." included). The
// error text says which rule the name broke.
std::expected<void, std::string> checkPathName(std::string_view name);

// True when `name` passes checkPathName.
bool isPlainName(std::string_view name);

// `root` joined with `relative`, a "/"-separated path whose every component
// passes checkPathName (an empty `relative` is the root itself). The result,
// with symbolic links resolved as far as the path exists, must lie inside the
// resolved root by whole components; otherwise an error. Returns the joined
// (unresolved) path.
std::expected<std::string, std::string> confinedPath(const std::string& root, std::string_view relative);

// `root` joined with one name that passes checkPathName and whose resolved
// path lies strictly inside the resolved root.
std::expected<std::string, std::string> childPath(const std::string& root, std::string_view name);

// True when `path`, resolved, lies inside the resolved `root` (or is the root
// when `allowRoot`), compared by whole components.
bool resolvesInside(const std::string& root, const std::string& path, bool allowRoot = false);

// Removes the folder `root`/`name` and everything in it. Refuses names that
// break the rule and anything that resolves to the root, above it or outside
// it; a symbolic link there is removed itself, never followed.
std::expected<void, std::string> removeChildTree(const std::string& root, std::string_view name);

}  // namespace core
