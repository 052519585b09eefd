/*
 * Checks names that come from outside before they become path components, and confines joined
 * paths to a root folder. Each public entry checks its names with checkPathName, joins them
 * lexically, then asks resolvesInside, which resolves root and path with resolved() and compares
 * them component by component with inside(). Symbolic links are resolved only for that check; the
 * returned paths are the unresolved joins.
 */
#include "core/paths.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace fs = std::filesystem;

namespace core {

std::expected<void, std::string> checkPathName(std::string_view name) {
  if (name.empty()) return std::unexpected("empty name");
  if (name == "." || name == "..") return std::unexpected("name " + goQuote(name) + " is not allowed");
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The byte checks run before the UTF-8 check, so an ASCII separator or control byte gets its
    // own error; bytes of 0x80 and up pass here and are judged by the sequence length.
    if (c < 0x20 || c == 0x7f) return std::unexpected("name " + goQuote(name) + " holds a control character");
    if (c == '/' || c == '\\') return std::unexpected("name " + goQuote(name) + " holds a path separator");
    size_t len = utf8SequenceLength(name, i);
    if (len == 0) return std::unexpected("name " + goQuote(name) + " is not valid UTF-8");
    i += len;
  }
  return {};
}

bool isPlainName(std::string_view name) { return checkPathName(name).has_value(); }

namespace {

// The path with symbolic links resolved as far as it exists; the rest is
// appended lexically (the caller has already refused "." and ".." there).
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  // Any failure gives an empty path, which inside() refuses, so a path that cannot be resolved
  // counts as outside.
  return ec ? fs::path() : r;
}

bool inside(const fs::path& root, const fs::path& path, bool allowRoot) {
  if (root.empty() || path.empty()) return false;
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root with a trailing separator, such as "/srv/d/", iterates with an empty last component;
    // it is skipped so that "/srv/d/x" still matches.
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    // Components are compared whole: root "/srv/data" does not contain "/srv/database".
    if (p == path.end() || *r != *p) return false;
  }
  // The path is the root itself when nothing, or only an empty trailing component, remains after
  // the root's components.
  bool isRoot = p == path.end() || (p->empty() && std::next(p) == path.end());
  return allowRoot || !isRoot;
}

}  // namespace

bool resolvesInside(const std::string& root, const std::string& path, bool allowRoot) {
  return inside(resolved(root), resolved(path), allowRoot);
}

std::expected<std::string, std::string> confinedPath(const std::string& root, std::string_view relative) {
  fs::path joined(root);
  if (!relative.empty()) {
    for (size_t start = 0;;) {
      size_t slash = relative.find('/', start);
      // Empty parts also reach checkPathName, so "a//b" or a trailing "/" is refused as an empty
      // name.
      std::string_view part = relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
      if (auto ok = checkPathName(part); !ok) return std::unexpected(ok.error());
      joined /= std::string(part);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // allowRoot is true here because an empty relative path names the root.
  if (!resolvesInside(root, joined.string(), true)) return std::unexpected("path leaves its folder");
  return joined.string();
}

std::expected<std::string, std::string> childPath(const std::string& root, std::string_view name) {
  if (auto ok = checkPathName(name); !ok) return std::unexpected(ok.error());
  std::string joined = (fs::path(root) / std::string(name)).string();
  if (!resolvesInside(root, joined, false)) return std::unexpected("path leaves its folder");
  return joined;
}

std::expected<void, std::string> removeChildTree(const std::string& root, std::string_view name) {
  if (auto ok = checkPathName(name); !ok) return std::unexpected(ok.error());
  fs::path target = fs::path(root) / std::string(name);
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  // A missing target, or a status that cannot be read, returns success with nothing removed.
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::symlink) {
    // Only the link goes; what it points to is never touched.
    if (!fs::remove(target, ec)) return std::unexpected(errorText(ec));
    return {};
  }
  // The confinement check comes after the symlink case, so remove_all runs only on a target that
  // resolves strictly inside the root.
  if (!resolvesInside(root, target.string(), false)) return std::unexpected("path leaves its folder");
  fs::remove_all(target, ec);
  if (ec) return std::unexpected(errorText(ec));
  return {};
}

}  // namespace core
