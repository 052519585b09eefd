/*
 * Keeps an in-memory word index of the sessions file so history listing, record lookup and search
 * need not reread and reparse it. Each public call first runs refresh, which compares the file's
 * size, mtime and a rewrite counter with what was last read and then does nothing, indexes newly
 * appended lines, or rebuilds; kept titles and notes are re-merged when their generation or file
 * changes. Each session holds a stream of vocabulary ids with break markers and the byte range of
 * its record, so a record can be reread directly. buildMu_ keeps refreshes one at a time,
 * including their file reads, while mu_ guards the state readers use.
 */
#include "archive/session_index.h"

#include <algorithm>
#include <fstream>

#include "archive/session_lines.h"
#include "core/sessions_file.h"
#include "platform/files.h"

namespace archive {

namespace fs = std::filesystem;
using core::Json;

// ---- words ---------------------------------------------------------------

namespace detail {

// ASCII letters, digits and '_' count; in the Latin-1 range only three letter-like signs do, and
// the multiplication and division signs do not; above that any code point counts except the listed
// punctuation, symbol and pictograph blocks.
bool isWordChar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;    // punctuation, symbols, arrows, shapes
  if (c >= 0x3000 && c <= 0x303F) return false;    // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE6F) return false;    // compatibility punctuation
  if (c >= 0xFF00 && c <= 0xFF0F) return false;    // full-width punctuation
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and pictographs
  return true;
}

// The byte length of the UTF-8 sequence at i, with its code point stored in c; 0 marks an invalid
// sequence.
size_t decode(std::string_view s, size_t i, char32_t& c) { return core::utf8SequenceLength(s, i, &c); }

}  // namespace detail

namespace {

// Plain means baseLetter leaves the character unchanged, so it carries no mark to strip.
bool isPlain(char32_t c) { return core::baseLetter(c) == c; }

// Maps each character to its base letter so a word with and without marks shares one key; invalid
// bytes are skipped one at a time and characters whose base letter is 0 are dropped.
FoldedWord bareWord(const FoldedWord& w) {
  FoldedWord out;
  out.reserve(w.size());
  char32_t c = 0;
  for (size_t i = 0, n; i < w.size(); i += n ? n : 1) {
    n = detail::decode(w, i, c);
    if (n == 0) continue;
    if (char32_t b = core::baseLetter(c)) core::appendUtf8(out, b);
  }
  return out;
}

}  // namespace

// Compares code point by code point until the query runs out, so the query only has to be a prefix
// of the word: "run" matches "running". An unmarked query letter also matches a word letter whose
// base it is, but a marked query letter only matches itself.
bool wordMatches(const FoldedWord& query, const FoldedWord& word) {
  size_t i = 0, j = 0;
  while (i < query.size()) {
    if (j >= word.size()) return false;
    char32_t q = 0, w = 0;
    size_t nq = detail::decode(query, i, q), nw = detail::decode(word, j, w);
    if (nq == 0 || nw == 0) return false;
    i += nq;
    j += nw;
    if (q == w) continue;
    if (isPlain(q) && core::baseLetter(w) == q) continue;
    return false;
  }
  return true;
}

// ---- queries -------------------------------------------------------------

namespace {
constexpr size_t kMaxQueryBytes = 512;
// search gives each query word one bit of a 64-bit mask, so this cap keeps the shift in range.
constexpr size_t kMaxQueryWords = 64;  // one bit each while matching

// The folded words of a text in order, as forEachWord splits them.
std::vector<FoldedWord> wordsOf(std::string_view text) {
  std::vector<FoldedWord> out;
  forEachWord(text, [&out](size_t, size_t, const FoldedWord& w) { out.push_back(w); });
  return out;
}
}  // namespace

// Checks length, UTF-8 validity and non-blankness, in that order. Then splits on double quotes:
// outside quotes each word is its own term, inside them the words form one phrase term, e.g. plan
// "next step" go gives plan, [next step] and go. Once 64 words are used, further loose words are
// dropped and a phrase that would pass the cap is dropped whole. A query of only punctuation
// succeeds with no terms.
std::expected<Query, std::string> parseQuery(const std::string& text) {
  if (text.size() > kMaxQueryBytes) return std::unexpected("query too long (at most 512 bytes)");
  for (size_t i = 0; i < text.size();) {
    size_t n = core::utf8SequenceLength(text, i);
    if (n == 0) return std::unexpected("query is not valid UTF-8");
    i += n;
  }
  if (core::trim(text).empty()) return std::unexpected("query required");
  Query q;
  size_t words = 0;
  auto add = [&](std::string_view part, bool phrase) {
    std::vector<FoldedWord> ws = wordsOf(part);
    if (phrase) {
      if (!ws.empty() && words + ws.size() <= kMaxQueryWords) {
        words += ws.size();
        q.terms.push_back({std::move(ws)});
      }
      return;
    }
    for (auto& w : ws) {
      if (words + 1 > kMaxQueryWords) break;
      ++words;
      q.terms.push_back({{std::move(w)}});
    }
  };
  // Outside quotes every word is a term; inside, the words form a phrase
  // (an unclosed quote runs to the end).
  size_t pos = 0;
  bool inQuote = false;
  // pos can equal the size after a trailing quote, which adds one empty segment with no words.
  while (pos <= text.size()) {
    size_t quote = text.find('"', pos);
    size_t end = quote == std::string::npos ? text.size() : quote;
    add(std::string_view(text).substr(pos, end - pos), inQuote);
    if (quote == std::string::npos) break;
    inQuote = !inQuote;
    pos = quote + 1;
  }
  return q;
}

// Marks each word covered by an occurrence of any term, phrase words in a row, then shows 8 words
// before to 24 after the first hit: first hit at word 20 of 100 shows words 12 to 44. Gaps become
// merged plain parts and a fixed marker string is added at any side where text was cut. Empty
// output means nothing matched, which callers use to tell a text hit from a speaker-name hit.
std::vector<SnippetPart> snippetParts(const std::string& text, const Query& query) {
  struct W {
    size_t begin, end;
    FoldedWord folded;
    bool hit = false;
  };
  std::vector<W> words;
  forEachWord(text, [&words](size_t b, size_t e, const FoldedWord& w) { words.push_back({b, e, w}); });
  bool any = false;
  for (const auto& term : query.terms) {
    const size_t n = term.words.size();
    for (size_t i = 0; i + n <= words.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < n && all; ++k) all = wordMatches(term.words[k], words[i + k].folded);
      if (!all) continue;
      for (size_t k = 0; k < n; ++k) words[i + k].hit = true;
      any = true;
    }
  }
  if (!any) return {};
  // A window of words around the first hit keeps snippets short.
  constexpr size_t kBefore = 8, kAfter = 24;
  size_t first = 0;
  while (!words[first].hit) ++first;
  size_t from = first > kBefore ? first - kBefore : 0;
  size_t to = std::min(words.size(), first + kAfter + 1);  // words [from, to)
  // A window starting at word 0 takes the text from its first byte, and one reaching the last word
  // takes it to the end, so surrounding punctuation is kept.
  size_t byteFrom = from == 0 ? 0 : words[from].begin;
  size_t byteTo = to == words.size() ? text.size() : words[to - 1].end;

  std::vector<SnippetPart> parts;
  auto plain = [&parts](std::string s) {
    if (s.empty()) return;
    if (!parts.empty() && !parts.back().hit) parts.back().text += s;
    else parts.push_back({std::move(s), false});
  };
  if (byteFrom > 0) plain("\xE2\x80\xA6");
  size_t at = byteFrom;
  for (size_t i = from; i < to; ++i) {
    if (!words[i].hit) continue;
    plain(text.substr(at, words[i].begin - at));
    parts.push_back({text.substr(words[i].begin, words[i].end - words[i].begin), true});
    at = words[i].end;
  }
  plain(text.substr(at, byteTo - at));
  if (byteTo < text.size()) plain("\xE2\x80\xA6");
  return parts;
}

// ---- the index -----------------------------------------------------------

namespace {

constexpr uint32_t kBreak = UINT32_MAX;  // between segments: phrases never span it
constexpr size_t kTailCheck = 64;        // bytes before the read offset compared on growth

// One session: its list info, kept notes, the byte range of its record, and its token stream, with
// title and notes last so setMeta can replace them in place.
struct Entry {
  HistoryItem info;
  std::string notes;
  uint64_t offset = 0;
  uint32_t length = 0;
  std::vector<uint32_t> tokens;      // lines (text, break, speaker names, break), title, break, notes, break
  std::vector<uint32_t> lineStarts;  // where each line's tokens begin
  uint32_t titleStart = 0, notesStart = 0;
};

// A session holding a word and how often; a word's postings stay sorted by session.
struct Posting {
  uint32_t session;
  uint32_t count;
};

// Existence, size and mtime, compared to tell whether a file changed since it was read.
struct FileMark {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
};

// A missing path, a non-regular file or a failed size query gives exists = false.
FileMark markOf(const std::string& path) {
  FileMark m;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return m;
  m.size = fs::file_size(path, ec);
  if (ec) return {};
  m.mtime = fs::last_write_time(path, ec);
  m.exists = true;
  return m;
}

// Bytes [offset, offset + count) of a file; fewer when it is shorter.
std::string readRange(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) return {};
  // An offset past the end makes the read fail with gcount 0, giving an empty string.
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace

// The whole index, replaced at once on rebuild. vocab maps a folded word to its id; words and
// postings are indexed by that id; bare groups ids by their markless form, sorted for prefix
// scans.
struct SessionIndex::State {
  std::vector<Entry> sessions;  // file order
  std::unordered_map<FoldedWord, uint32_t> vocab;
  std::vector<FoldedWord> words;                     // by id
  std::map<FoldedWord, std::vector<uint32_t>> bare;  // words without marks -> ids
  // id -> (session, occurrences) in ascending session order
  std::vector<std::vector<Posting>> postings;

  // What the index was read from.
  uint64_t rewrites = 0;
  FileMark file;
  uint64_t readOffset = 0;
  std::string tailBytes;  // the bytes just before readOffset
  bool openTail = false;  // the last line had no line feed (indexed, may still grow)
  uint64_t notesGeneration = 0;
  FileMark notesFile;
  std::map<std::string, KeptNotes> kept;

  // Returns the id of w, creating it on first sight, and counts one occurrence in the session.
  // Sessions are added in order, so the usual case appends or bumps the last posting; a title or
  // notes re-added for an earlier session is placed by binary search to keep postings sorted.
  uint32_t intern(const FoldedWord& w, uint32_t session) {
    auto [it, added] = vocab.try_emplace(w, static_cast<uint32_t>(words.size()));
    if (added) {
      words.push_back(w);
      postings.emplace_back();
      bare[bareWord(w)].push_back(it->second);
    }
    auto& p = postings[it->second];
    if (p.empty() || p.back().session < session) {
      p.push_back({session, 1});
    } else if (p.back().session == session) {
      ++p.back().count;
    } else {  // a kept title or notes of an older session
      auto at = std::lower_bound(p.begin(), p.end(), session, [](const Posting& x, uint32_t v) { return x.session < v; });
      if (at != p.end() && at->session == session) ++at->count;
      else p.insert(at, {session, 1});
    }
    return it->second;
  }

  // Takes back one occurrence (a title or notes that changed).
  void unintern(uint32_t id, uint32_t session) {
    auto& p = postings[id];
    auto at = std::lower_bound(p.begin(), p.end(), session, [](const Posting& x, uint32_t v) { return x.session < v; });
    if (at == p.end() || at->session != session) return;
    if (--at->count == 0) p.erase(at);
  }

  // Each segment ends with a break so no phrase runs from one line, title or notes into the next.
  void addText(Entry& e, uint32_t session, std::string_view text) {
    forEachWord(text, [&](size_t, size_t, const FoldedWord& w) { e.tokens.push_back(intern(w, session)); });
    e.tokens.push_back(kBreak);
  }

  // Replaces the title and notes tokens after titleStart with the kept ones. On the first call
  // nothing follows titleStart and they are just appended; later, unchanged values return early,
  // and otherwise each old occurrence is taken back first so posting counts stay exact. The
  // history title is the kept title, empty when none is kept.
  void setMeta(Entry& e, uint32_t session) {
    auto it = kept.find(e.info.sessionID);
    const std::string& title = it == kept.end() ? std::string() : it->second.title;
    const std::string& notes = it == kept.end() ? std::string() : it->second.notes;
    const bool set = e.tokens.size() > e.titleStart;
    if (set && title == e.info.title && notes == e.notes) return;
    e.info.title = title;
    e.notes = notes;
    for (size_t i = e.titleStart; i < e.tokens.size(); ++i)
      if (e.tokens[i] != kBreak) unintern(e.tokens[i], session);
    e.tokens.resize(e.titleStart);
    addText(e, session, e.info.title);
    e.notesStart = static_cast<uint32_t>(e.tokens.size());
    addText(e, session, e.notes);
    // Only the first build trims spare capacity.
    if (!set) e.tokens.shrink_to_fit();
  }

  // Session numbers are positions in sessions, so entries change order or go away only through a
  // rebuild. A line's tokens are its text, a break, then the speaker names of its runs and another
  // break, so names are searchable but no phrase joins them to the text.
  void add(const Json& rec, uint64_t offset, uint32_t length) {
    const uint32_t session = static_cast<uint32_t>(sessions.size());
    Entry e;
    e.info.sessionID = core::jsonString(rec, "session_id");
    e.info.startedAt = core::jsonString(rec, "started_at");
    e.info.stoppedAt = core::jsonString(rec, "stopped_at");
    e.info.category = core::jsonString(rec, "category");
    e.info.durationS = core::jsonNumber(rec, "duration_s");
    auto rec_it = rec.find("recovered");
    // recovered is true only for a JSON true.
    e.info.recovered = rec_it != rec.end() && rec_it->is_boolean() && rec_it->get<bool>();
    e.offset = offset;
    e.length = length;
    for (const auto& line : sessionLines(rec)) {
      e.lineStarts.push_back(static_cast<uint32_t>(e.tokens.size()));
      addText(e, session, line.text);
      for (const auto& run : line.runs) {
        forEachWord(run.speaker, [&](size_t, size_t, const FoldedWord& w) { e.tokens.push_back(intern(w, session)); });
      }
      e.tokens.push_back(kBreak);
    }
    e.info.lines = static_cast<long long>(e.lineStarts.size());
    e.titleStart = static_cast<uint32_t>(e.tokens.size());
    setMeta(e, session);
    sessions.push_back(std::move(e));
  }

  // Indexes the lines of `text` (which begins at file offset `base`) from
  // `from` on and sets readOffset after the last one read. A last line
  // without line feed is indexed when it parses (and may still grow);
  // otherwise it is left for the next read.
  void addLines(const std::string& text, uint64_t base, size_t from) {
    size_t start = from;
    openTail = false;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      const bool complete = end != std::string::npos;
      if (!complete) end = text.size();
      std::string_view raw = std::string_view(text).substr(start, end - start);
      std::string line = core::trim(raw);
      if (!line.empty()) {
        auto v = core::parseJSONAsIs(line);
        const bool record = v && v->is_object();
        // An incomplete last line that does not parse yet is left for the next read: start stays
        // at its beginning, so readOffset points there.
        if (!complete && !record) break;
        // Lines that are not JSON objects are skipped but still consumed.
        if (record) add(*v, base + start, static_cast<uint32_t>(raw.size()));
        openTail = !complete;
      }
      // An incomplete last line that parsed is consumed too, so readOffset lands at the end of the
      // data.
      start = complete ? end + 1 : end;
    }
    readOffset = base + start;
    // Keeps up to 64 bytes before readOffset, never from before base, since only this text is at
    // hand: base 100 and readOffset 130 keep bytes 100 to 129.
    const uint64_t keepFrom = std::max<uint64_t>(readOffset > kTailCheck ? readOffset - kTailCheck : 0, base);
    tailBytes = text.substr(static_cast<size_t>(keepFrom - base), static_cast<size_t>(readOffset - keepFrom));
  }
};

SessionIndex::SessionIndex(std::string store) : store_(std::move(store)) {}
SessionIndex::~SessionIndex() = default;

// Decides under mu_ between nothing, an append and a rebuild, reads the file without mu_, and
// takes mu_ again only to install the result. A changed rewrite count, or the file appearing or
// vanishing, rebuilds; the same size and mtime mean nothing to do; growth after a closed last line
// appends; anything else, shrinking or growth after an open tail included, rebuilds.
void SessionIndex::refresh() {
  std::lock_guard build(buildMu_);
  const std::string path = core::sessionsFilePath(store_);
  const uint64_t rewrites = core::sessionsFileRewrites();  // before reading: a rewrite meanwhile shows next time
  const uint64_t notesGeneration = keptNotesGeneration();
  const FileMark file = markOf(path);
  const FileMark notesFile = markOf(sessionNotesPath(store_));

  enum class Work { none, append, rebuild } work = Work::rebuild;
  uint64_t readOffset = 0;
  std::string tailBytes;
  bool notesChanged = true;
  {
    std::lock_guard lock(mu_);
    if (state_) {
      const State& s = *state_;
      notesChanged = s.notesGeneration != notesGeneration || s.notesFile.exists != notesFile.exists ||
                     s.notesFile.size != notesFile.size || s.notesFile.mtime != notesFile.mtime;
      readOffset = s.readOffset;
      tailBytes = s.tailBytes;
      if (s.rewrites != rewrites || s.file.exists != file.exists) work = Work::rebuild;
      else if (!file.exists) work = Work::none;
      else if (file.size == s.file.size && file.mtime == s.file.mtime) work = Work::none;
      else if (file.size > s.file.size && !s.openTail) work = Work::append;
    }
  }

  std::map<std::string, KeptNotes> kept;
  // Kept notes are read when they changed or when a rebuild needs them all.
  if (notesChanged || work == Work::rebuild) kept = readKeptNotes(store_);

  if (work == Work::append) {
    // The same file only grew when the bytes before the read offset are the
    // ones read last time.
    const uint64_t from = readOffset - tailBytes.size();
    std::string text = readRange(path, from, file.size - from);
    if (text.size() < tailBytes.size() || text.compare(0, tailBytes.size(), tailBytes) != 0) {
      work = Work::rebuild;
      // A rebuild needs the kept notes even when they did not change.
      if (!notesChanged) kept = readKeptNotes(store_);
    } else {
      std::lock_guard lock(mu_);
      State& s = *state_;
      // Parsing starts after the tail bytes, at the old readOffset.
      s.addLines(text, from, tailBytes.size());
      s.file = file;
      // The size stored is what was actually read, so bytes written meanwhile show as growth next
      // time.
      s.file.size = from + text.size();
      if (notesChanged) {
        s.kept = std::move(kept);
        // Changed notes are merged into every session, the ones just appended included.
        for (uint32_t i = 0; i < s.sessions.size(); ++i) s.setMeta(s.sessions[i], i);
        s.notesGeneration = notesGeneration;
        s.notesFile = notesFile;
      }
      return;
    }
  }

  if (work == Work::rebuild) {
    auto fresh = std::make_unique<State>();
    fresh->rewrites = rewrites;
    fresh->file = file;
    fresh->kept = std::move(kept);
    fresh->notesGeneration = notesGeneration;
    fresh->notesFile = notesFile;
    if (file.exists) {
      if (auto text = platform::readFile(path)) {
        fresh->addLines(*text, 0, 0);
        fresh->file.size = text->size();  // what was read, whatever came since
      } else {
        // An unreadable file is stored as absent, so a later refresh that can read it rebuilds.
        fresh->file = {};
      }
    }
    std::lock_guard lock(mu_);
    state_ = std::move(fresh);
    return;
  }

  // No file work, but the kept notes changed: they are merged into every entry.
  if (notesChanged) {
    std::lock_guard lock(mu_);
    State& s = *state_;
    s.kept = std::move(kept);
    for (uint32_t i = 0; i < s.sessions.size(); ++i) s.setMeta(s.sessions[i], i);
    s.notesGeneration = notesGeneration;
    s.notesFile = notesFile;
  }
}

// Walks from the last session in the file back to the first; with before set, only ids sorting
// strictly below it by string order are considered. more is set only when another matching item
// lies beyond limit.
std::vector<HistoryItem> SessionIndex::history(int limit, const std::string& before, bool& more) {
  refresh();
  std::lock_guard lock(mu_);
  std::vector<HistoryItem> out;
  more = false;
  for (auto it = state_->sessions.rbegin(); it != state_->sessions.rend(); ++it) {
    if (!before.empty() && !(it->info.sessionID < before)) continue;
    if (static_cast<int>(out.size()) >= limit) {
      more = true;
      break;
    }
    out.push_back(it->info);
  }
  return out;
}

// The stored byte range is used only if it still parses to an object with the same session_id;
// otherwise the whole sessions file is searched.
std::expected<Json, std::string> SessionIndex::readRecord(const std::string& id, uint64_t offset, uint32_t length) {
  std::string text = readRange(core::sessionsFilePath(store_), offset, length);
  auto v = core::parseJSON(core::trim(text));
  if (v && v->is_object() && core::jsonString(*v, "session_id") == id) return *v;
  return core::findSessionByID(store_, id);  // the file changed since: read it whole
}

// A linear search where the first entry with the id wins; when the file is absent, the whole-file
// lookup is asked so its error comes back.
std::expected<Json, std::string> SessionIndex::record(const std::string& id) {
  refresh();
  uint64_t offset = 0;
  uint32_t length = 0;
  {
    std::lock_guard lock(mu_);
    auto& list = state_->sessions;
    auto it = std::find_if(list.begin(), list.end(), [&id](const Entry& e) { return e.info.sessionID == id; });
    if (it == list.end()) {
      if (!state_->file.exists) return core::findSessionByID(store_, id);  // its read error
      return std::unexpected("session not found: " + id);
    }
    offset = it->offset;
    length = it->length;
  }
  return readRecord(id, offset, length);
}

// An unknown id gives an empty title and notes.
KeptNotes SessionIndex::kept(const std::string& id) {
  refresh();
  std::lock_guard lock(mu_);
  auto it = state_->kept.find(id);
  return it == state_->kept.end() ? KeptNotes{} : it->second;
}

// A session must contain every term. A single-word term counts all occurrences of its matching
// vocabulary words; a phrase counts its occurrences in the token stream. Sessions rank by total
// hits, ties by the greater session id, and only the top limit come back, each with up to three
// hit lines.
std::vector<SearchHit> SessionIndex::search(const Query& query, int limit) {
  refresh();
  if (query.terms.empty() || limit <= 0) return {};
  std::lock_guard lock(mu_);
  const State& s = *state_;
  const size_t n = s.sessions.size();

  // Every vocabulary word gets one bit per query word it matches; a word's
  // postings give the sessions holding it and how often.
  std::vector<uint64_t> wordBits(s.words.size(), 0);
  // Scans bare keys beginning with the query word's bare form, e.g. "pla" reaches "plan" and
  // "planning", then checks each candidate with wordMatches and sets the term's bit on matches.
  auto matching = [&](const FoldedWord& qw, uint64_t bit) {
    std::vector<uint32_t> ids;
    const FoldedWord key = bareWord(qw);
    for (auto it = s.bare.lower_bound(key); it != s.bare.end() && it->first.compare(0, key.size(), key) == 0; ++it)
      for (uint32_t id : it->second)
        if (wordMatches(qw, s.words[id])) {
          ids.push_back(id);
          wordBits[id] |= bit;
        }
    return ids;
  };
  auto bitsAt = [&wordBits](const Entry& e, size_t i) {
    // Breaks carry no bits, so no phrase matches across them.
    return e.tokens[i] == kBreak ? uint64_t{0} : wordBits[e.tokens[i]];
  };
  // Occurrences of a phrase (the words' bits in a row) in one session; calls
  // at(position) for each.
  auto phraseCount = [&](const Entry& e, const std::vector<uint64_t>& bits, auto&& at) {
    uint32_t count = 0;
    for (size_t i = 0; i + bits.size() <= e.tokens.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < bits.size() && all; ++k) all = (bitsAt(e, i + k) & bits[k]) != 0;
      if (!all) continue;
      ++count;
      at(i);
    }
    return count;
  };

  std::vector<uint32_t> total(n, 0);  // hits per session
  std::vector<uint8_t> alive(n, 1);   // every term so far occurs
  std::vector<std::vector<uint64_t>> termBits;
  unsigned next = 0;
  for (const auto& term : query.terms) {
    std::vector<uint32_t> counts(n, 0);
    std::vector<uint64_t> bits;
    std::vector<std::vector<uint32_t>> ids;
    for (const auto& qw : term.words) {
      bits.push_back(uint64_t{1} << next++);
      ids.push_back(matching(qw, bits.back()));
    }
    if (bits.size() == 1) {
      for (uint32_t id : ids[0])
        for (const Posting& p : s.postings[id]) counts[p.session] += p.count;
    } else {
      // Sessions holding every word of the phrase, then the phrase itself.
      std::vector<uint8_t> has(n, 0);
      // has[s] moves from k to k + 1 only when word k is found in s, so has equal to the word
      // count means every phrase word is present.
      for (size_t k = 0; k < ids.size(); ++k)
        for (uint32_t id : ids[k])
          for (const Posting& p : s.postings[id])
            if (has[p.session] == k) has[p.session] = static_cast<uint8_t>(k + 1);
      for (uint32_t si = 0; si < n; ++si)
        if (alive[si] && has[si] == ids.size()) counts[si] = phraseCount(s.sessions[si], bits, [](size_t) {});
    }
    for (uint32_t si = 0; si < n; ++si) {
      // A term absent from a session drops that session for good.
      if (!counts[si]) alive[si] = 0;
      total[si] += counts[si];
    }
    termBits.push_back(std::move(bits));
  }

  std::vector<uint32_t> order;
  for (uint32_t si = 0; si < n; ++si)
    if (alive[si]) order.push_back(si);
  auto better = [&](uint32_t a, uint32_t b) {
    if (total[a] != total[b]) return total[a] > total[b];
    return s.sessions[a].info.sessionID > s.sessions[b].info.sessionID;
  };
  const size_t keep = std::min(order.size(), static_cast<size_t>(limit));
  // Only the first keep positions are put in order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  order.resize(keep);

  // Where the hits are, for the snippets of the sessions shown.
  std::vector<SearchHit> found;
  for (uint32_t si : order) {
    const Entry& e = s.sessions[si];
    SearchHit hit;
    std::vector<uint32_t> lineHits;
    for (const auto& bits : termBits)
      phraseCount(e, bits, [&](size_t i) {
        if (i >= e.notesStart) hit.inNotes = true;
        else if (i >= e.titleStart) hit.inTitle = true;
        else
          lineHits.push_back(static_cast<uint32_t>(
              std::upper_bound(e.lineStarts.begin(), e.lineStarts.end(), static_cast<uint32_t>(i)) - e.lineStarts.begin() - 1));
      });
    std::sort(lineHits.begin(), lineHits.end());
    lineHits.erase(std::unique(lineHits.begin(), lineHits.end()), lineHits.end());
    // The three earliest hit lines at most, since lineHits is sorted.
    if (lineHits.size() > 3) lineHits.resize(3);
    hit.hits = total[si];
    hit.lines = std::move(lineHits);
    hit.session = e.info;
    hit.fileOffset = e.offset;
    hit.fileLength = e.length;
    found.push_back(std::move(hit));
  }
  return found;
}

// An estimate: vector capacities and string capacities are exact, map nodes are fixed guesses (48
// bytes per word for the vocab, 96 per bare key).
size_t SessionIndex::memoryBytes() {
  refresh();
  std::lock_guard lock(mu_);
  const State& s = *state_;
  size_t n = sizeof(State);
  for (const auto& e : s.sessions)
    n += sizeof(Entry) + e.tokens.capacity() * 4 + e.lineStarts.capacity() * 4 + e.info.sessionID.capacity() +
         e.info.startedAt.capacity() + e.info.stoppedAt.capacity() + e.info.category.capacity() +
         e.info.title.capacity() + e.notes.capacity();
  for (const auto& w : s.words) n += 2 * (w.capacity() + sizeof(FoldedWord)) + 48;  // vocab and list
  for (const auto& p : s.postings) n += sizeof(p) + p.capacity() * sizeof(Posting);
  n += s.bare.size() * 96;
  return n;
}

// One index per store path, made on first request and kept for the process, so the returned
// reference stays valid.
SessionIndex& sessionIndex(const std::string& store) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SessionIndex>> indexes;
  std::lock_guard lock(mu);
  auto& slot = indexes[store];
  if (!slot) slot = std::make_unique<SessionIndex>(store);
  return *slot;
}

}  // namespace archive
