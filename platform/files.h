// File writes that never leave user data half-written.
#pragma once

#include <expected>
#include <string>

namespace platform {

// Appends `data` with a single write in append mode, creating the file with
// `mode` when missing. Returns the error text when the file cannot be opened
// or the write falls short.
std::expected<void, std::string> appendFile(const std::string& path, const std::string& data,
                                            unsigned mode = 0644);

// Replaces the file atomically: writes a temporary file in the same folder,
// flushes it to disk and renames it over `path`.
std::expected<void, std::string> writeFileAtomic(const std::string& path, const std::string& data,
                                                 unsigned mode = 0644);

// Writes (creates or truncates) a file with `mode` when created.
std::expected<void, std::string> writeFile(const std::string& path, const std::string& data,
                                           unsigned mode = 0644);

// Removes the temporary files that writeFileAtomic leaves in `folder` when the
// process is killed mid-write (only those older than a minute, so a write in
// progress elsewhere is never disturbed). Returns how many went.
int removeStaleTempFiles(const std::string& folder);

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is
// refused without waiting on it: "read PATH: is a directory" or "read PATH:
// not a regular file".
std::expected<std::string, std::string> readFile(const std::string& path);
// The same for at most `maxBytes`; `more` says whether the file goes on.
std::expected<std::string, std::string> readFilePrefix(const std::string& path, size_t maxBytes, bool& more);

}  // namespace platform
