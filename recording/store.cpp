#include "recording/store.h"

#include <filesystem>

#include "core/events.h"
#include "core/hub.h"
#include "core/tasks.h"
#include "recording/filing.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "core/console.h"

namespace fs = std::filesystem;

namespace recording {

namespace {

// Decodes one UTF-8 sequence at s[i] and steps past it; a byte that is not
// valid UTF-8 reads as itself, never equal to a letter.
char32_t decodeUTF8(std::string_view s, size_t& i) {
  char32_t cp;
  size_t len = core::utf8SequenceLength(s, i, &cp);
  if (len == 0) return 0xDC00 + static_cast<unsigned char>(s[i++]);
  i += len;
  return cp;
}

// Simple case folding for the scripts the studio writes in. The dotted and
// dotless Turkish i (U+0130, U+0131) fold to nothing else, as in Unicode's
// simple folding.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0xB5) return 0x3BC;    // micro sign -> Greek mu
  if (c == 0x178) return 0xFF;    // Y with diaeresis
  if (c == 0x17F) return 's';     // long s
  if (c == 0x212A) return 'k';    // Kelvin sign
  if (c == 0x212B) return 0xE5;   // Angstrom sign
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  if (c == 0x3C2) return 0x3C3;                              // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;               // Cyrillic capitals
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

void postMeetingFeed(const std::string& token, const std::string& machine, const std::string& user,
                     const core::Transcript& t) {
  core::Json list = core::Json::array();
  list.push_back(core::toJson(t));
  core::Json body = core::jsonMap({
      {"machine", machine},
      {"session_id", t.SessionID},
      {"transcripts", list},
      {"user", user},
  });
  (void)core::postJSON(core::hubURL("/api/v1/meeting/transcript"), core::tokenAuth(token), core::toJSON(body), 5000);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(decodeUTF8(a, i)) != fold(decodeUTF8(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string trimOverlap(const std::string& earlier, const std::string& text) {
  const auto prev = core::splitFields(earlier);
  const auto next = core::splitFields(text);
  const size_t n = std::min<size_t>(prev.size(), 20);
  for (size_t k = n; k >= 2; --k) {
    if (next.size() < k) continue;
    bool same = true;
    for (size_t w = 0; w < k && same; ++w) same = equalFold(prev[prev.size() - k + w], next[w]);
    if (same) return joinWords(next, k);
  }
  return text;
}

std::string transcriptLogLine(core::TimePoint at, const core::Transcript& t) {
  std::string text = t.Draft + t.Final;
  for (char& c : text)
    if (c == '\n') c = ' ';
  return core::rfc3339(at) + "\t" + t.SessionID + "\t" + t.Category + "\tchunk=" + std::to_string(t.ChunkID) + "\t" +
         t.State + "\t" + text + "\n";
}

void addTranscript(core::Tool& tool, const core::Transcript& transcript) {
  core::Transcript copy = transcript;
  std::string earlier;
  switch (tool.recording.addTranscript(transcript, &earlier)) {
    case core::TranscriptPlace::live:
    case core::TranscriptPlace::filing:
      journalTranscript(tool, transcript);
      break;
    case core::TranscriptPlace::archive:
      // Its session was filed already (a chunk that waited for the hub, a
      // translation, a retranscription): the archived record gets it.
      fileLateTranscript(tool, transcript);
      break;
  }
  // Apple's recogniser repeats the end of its previous utterance at the
  // start of the next one: announce and log only the new words.
  if (!earlier.empty()) copy.Final = trimOverlap(earlier, copy.Final);

  (void)platform::appendFile((fs::path(tool.store) / "transcripts.log").string(),
                             transcriptLogLine(core::Clock::now(), copy), 0644);

  if (copy.Engine == "elevenlabs" && copy.State == "final") {
    std::string token = tool.token();
    if (!token.empty()) {
      // Best effort, as before: a full feed queue drops the post.
      (void)core::tasks().post("feed", [token, machine = tool.machine, user = tool.user, copy] {
        postMeetingFeed(token, machine, user, copy);
      });
    }
  }

  core::broadcast(tool, copy.State == "final" ? "refined" : "draft", core::toJSON(core::toJson(copy)));
}

std::string seedDictionaryText() {
  struct Rule {
    std::vector<const char*> from;
    const char* to;
  };
  // Names of the studio, its game, people and tools, and a few game terms,
  // with the ways the recogniser tends to mishear them.
  static const std::vector<Rule> rules = {
      {{"moorva", "morvah", "more va", "mor va", "murva"}, "Morva"},
      {{"dusk mere", "dusk mir", "dusk mare", "dusmere", "dask mere", "dusk meer"}, "Duskmere"},
      {{"toe vin", "tovene", "to vin", "toven"}, "Tovin"},
      {{"van torel", "vantorel", "van tor elle", "fan torell"}, "Vantorell"},
      {{"ilca", "elka"}, "Ilka"},
      {{"dado"}, "Dedo"},
      {{"pria"}, "Priya"},
      {{"marin"}, "Maren"},
      {{"jona"}, "Jonah"},
      {{"open claude", "open cloud", "open clod", "opencloud", "open clawed"}, "openclaude"},
      {{"nav mesh", "naff mesh"}, "navmesh"},
      {{"hit box"}, "hitbox"},
      {{"thomas"}, "Tomas"},
      {{"ember glass", "amber glass"}, "Emberglass"},
      {{"play test"}, "playtest"},
      {{"morva eye dee"}, "Morva IDE"},
  };
  core::Json arr = core::Json::array();
  for (const auto& r : rules) {
    core::Json rule = core::Json::object();
    core::Json from = core::Json::array();
    for (const char* f : r.from) from.push_back(f);
    rule["from"] = from;
    rule["to"] = r.to;
    arr.push_back(rule);
  }
  return core::toJSON(arr);
}

void loadDictionary(core::Tool& tool) {
  const std::string path = (fs::path(tool.store) / "dictionary.json").string();
  auto text = platform::readFile(path);
  auto parsed = text ? core::parseJSON(*text) : std::nullopt;
  const bool isArray = parsed && parsed->is_array();
  if (text && text->size() > 2 && isArray) {
    tool.customSpelling = *text;
    core::sayOut(core::strf("Dictionary: %s (%zu entries)", path.c_str(), parsed->size()));
    return;
  }
  // An empty file or a short empty array holds no rules and is simply seeded.
  if (text && !isArray && !core::trim(*text).empty()) {
    // Not a rule list: keep the user's file under another name rather than
    // overwrite it, then fall back to the built-in rules.
    platform::LocalTime lt = platform::localTime(core::Clock::to_time_t(core::Clock::now()));
    std::string aside = path + core::strf(".bad-%04d%02d%02d-%02d%02d%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                          lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
    std::error_code ec;
    const std::string asideBase = aside;
    for (int n = 2; fs::exists(aside, ec) && n < 100; ++n) aside = asideBase + "-" + std::to_string(n);
    fs::rename(path, aside, ec);
    if (ec) {
      core::sayErr("[dictionary] " + path + " is not a JSON array and could not be set aside (" + ec.message() +
             "); using the built-in rules for this run");
      tool.customSpelling = seedDictionaryText();
      return;
    }
    core::sayErr("[dictionary] " + path + " is not a JSON array; kept as " + aside + " and seeded anew");
  }
  tool.customSpelling = seedDictionaryText();
  if (auto written = platform::writeFileAtomic(path, tool.customSpelling, 0644); !written) {
    core::sayErr("[dictionary] could not write " + path + ": " + written.error() + "; using the built-in rules for this run");
    return;
  }
  core::sayOut(core::strf("Dictionary: seeded %s (%d entries)", path.c_str(), 16));
}

}  // namespace recording
