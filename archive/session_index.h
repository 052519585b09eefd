// An in-memory index of the archive, kept as a cache of sessions.jsonl and of
// the kept titles and notes: the history list, lookups by id and word search.
// The file stays the one source of truth: before every use the index checks
// the file; when it only grew, just the new lines are read; when it was
// replaced or shrank, the index is built anew.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/session_notes.h"
#include "core/json.h"
#include "core/text.h"

namespace archive {

// ---- words ---------------------------------------------------------------

// A word as searches compare it: UTF-8 of its folded characters
// (core::searchFold), combining marks dropped.
using FoldedWord = std::string;

// Calls each(begin, end, folded) for every word of UTF-8 text: runs of
// letters, digits and "_" (speaker_1 is one word); punctuation, symbols, spaces and bytes that are not
// UTF-8 separate words.
template <class F>
void forEachWord(std::string_view text, F each);

// Whether a text word matches a query word: it begins with it; a plain letter
// of the query matches the letter with or without marks ("sogus" finds
// "soğuş"), a letter with marks only itself.
bool wordMatches(const FoldedWord& query, const FoldedWord& word);

// ---- queries -------------------------------------------------------------

// One thing that must occur: a word, or a quoted phrase of consecutive words.
struct QueryTerm {
  std::vector<FoldedWord> words;
};
struct Query {
  std::vector<QueryTerm> terms;
};
// The error message for a bad query ("query required", "query too long (at
// most 512 bytes)", "query is not valid UTF-8"), or the parsed query. A query
// of punctuation only parses to no terms and finds nothing.
std::expected<Query, std::string> parseQuery(const std::string& text);

// One part of a snippet: text, marked when it is a hit.
struct SnippetPart {
  std::string text;
  bool hit = false;
};
// A line's text cut into parts with every matching word (and every word of a
// matching phrase) marked; long text is cut to a window around the first hit
// ("…" where it was cut). No hit: empty.
std::vector<SnippetPart> snippetParts(const std::string& text, const Query& query);

// ---- the index -----------------------------------------------------------

struct HistoryItem {
  std::string sessionID, startedAt, stoppedAt, category, title;
  double durationS = 0;
  long long lines = 0;
  bool recovered = false;
};

struct SearchHit {
  HistoryItem session;
  long long hits = 0;
  std::vector<uint32_t> lines;  // indexes of lines with hits, up to three, in order
  bool inTitle = false, inNotes = false;
  uint64_t fileOffset = 0;  // where the record's line is in the file
  uint32_t fileLength = 0;
};

class SessionIndex {
 public:
  explicit SessionIndex(std::string store);
  ~SessionIndex();

  // Newest first, ids strictly before `before` when set; `more` when older
  // sessions exist beyond `limit`.
  std::vector<HistoryItem> history(int limit, const std::string& before, bool& more);
  // The first record in file order with this id, as core::findSessionByID
  // answers (same error texts).
  std::expected<core::Json, std::string> record(const std::string& id);
  // The kept title and notes of a session (empty when none).
  KeptNotes kept(const std::string& id);
  // Sessions in which every term occurs, best first (more hits, then newer
  // ids), at most `limit`.
  std::vector<SearchHit> search(const Query& query, int limit);
  // The record at a place the index gave (a search hit); when the file has
  // changed since, the record is looked up anew.
  std::expected<core::Json, std::string> readRecord(const std::string& id, uint64_t offset, uint32_t length);
  // Bytes of memory the index holds (an estimate), for the benchmark.
  size_t memoryBytes();

 private:
  struct State;
  void refresh();

  std::string store_;
  std::mutex buildMu_;  // one refresh at a time; it reads the files
  std::mutex mu_;       // guards state_, held for memory work only
  std::unique_ptr<State> state_;
};

// The index of a store folder, made on first use and kept for the process.
SessionIndex& sessionIndex(const std::string& store);

// ---- template definitions ------------------------------------------------

namespace detail {
bool isWordChar(char32_t c);
size_t decode(std::string_view s, size_t i, char32_t& c);  // 0: not UTF-8
}  // namespace detail

template <class F>
void forEachWord(std::string_view text, F each) {
  size_t i = 0;
  FoldedWord word;
  while (i < text.size()) {
    char32_t c = 0;
    size_t n = detail::decode(text, i, c);
    if (n == 0 || !detail::isWordChar(c)) {
      i += n ? n : 1;
      continue;
    }
    size_t begin = i;
    word.clear();
    while (i < text.size()) {
      n = detail::decode(text, i, c);
      if (n == 0 || !detail::isWordChar(c)) break;
      if (c < 0x80) word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      else if (c < 0x300 || c > 0x36F) core::appendUtf8(word, core::searchFold(c));
      i += n;
    }
    if (!word.empty()) each(begin, i, word);
  }
}

}  // namespace archive
