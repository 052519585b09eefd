// Titles and notes kept per session in "session_notes.json" beside the
// archive: a JSON object keyed by session id, each {"notes", "title",
// "updated_at"}. The archive itself is never changed for them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "core/json.h"

namespace archive {

struct KeptNotes {
  std::string title;
  std::string notes;
  std::string updatedAt;  // RFC 3339
  bool operator==(const KeptNotes&) const = default;
};

std::string sessionNotesPath(const std::string& store);

// Every kept entry. A file that is not a JSON object is set aside as
// "session_notes.json.broken" (with a console line) and reads as empty; an
// entry that is not an object is skipped.
std::map<std::string, KeptNotes> readKeptNotes(const std::string& store);

// Keeps (replaces) the title and notes of one session, stamped now.
std::expected<void, std::string> keepNotes(const std::string& store, const std::string& sessionID,
                                           const std::string& title, const std::string& notes);
// Removes the entry of one session; nothing happens when it has none.
std::expected<void, std::string> forgetNotes(const std::string& store, const std::string& sessionID);

// Bumped by every write of this program, so that readers keeping what they
// read know it changed.
uint64_t keptNotesGeneration();

// The title for notes that come without one: the text of their first
// Markdown heading without a leading "Meeting Minutes:", trimmed; else "".
std::string titleFromNotes(const std::string& markdown);

}  // namespace archive
