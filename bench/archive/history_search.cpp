// The history search over a large archive: 10,000 sessions (about 100 MB of
// sessions.jsonl, Turkish and English speech) written into the store of the
// built program, then the first query (which reads the archive into the
// index), many queries after it (median and worst), an append and a search
// that follows it, and the program's memory.
//   build/bench/archive/history_search [sessions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "tests/support/fake_hub.h"
#include "tests/support/proc_status.h"
#include "tests/support/program.h"

namespace {

using Clock = std::chrono::steady_clock;

// Words people say in a studio's meetings, and made-up ones so that the
// vocabulary grows the way real speech does (names, suffixed Turkish forms).
const std::vector<std::string> kCommon = {
    "the", "and", "we", "to", "level", "door", "north", "build", "shader", "texture", "bug", "fix", "release",
    "sprint", "review", "player", "enemy", "boss", "camera", "light", "render", "memory", "crash", "test", "merge",
    "branch", "design", "animation", "sound", "music", "menu", "save", "load", "network", "server", "client",
    "bir", "ve", "bu", "şu", "çok", "güzel", "oyun", "seviye", "kapı", "ışık", "soğuk", "sıcak", "ağaç", "yeşil",
    "kırmızı", "düşman", "oyuncu", "kamera", "hata", "düzeltme", "sürüm", "toplantı", "görev", "öncelik", "değil",
    "evet", "hayır", "tamam", "şimdi", "yarın", "bugün", "İstanbul", "Ankara", "İzmir", "çalışıyor", "gösterge",
    "soğuş", "üzgün", "öğle", "yemeği", "dünya", "merhaba", "teşekkürler", "arkadaşlar", "sorun", "çözüm"};
// Made-up words are two to four of these syllables joined together; several hold two-byte UTF-8
// letters, so word lengths in bytes vary as they would in Turkish text.
const std::vector<std::string> kSyllables = {"ka", "la", "me", "ri", "so", "ğu", "şe", "tı", "nö", "ya", "çe", "ba",
                                             "du", "ki", "or", "an", "ıl", "ün", "er", "zo", "pe", "gi", "vo", "hu"};
// Three of the fourteen entries are empty, so about 3 in 14 tail words come out bare; only words
// past the common list are ever suffixed.
const std::vector<std::string> kSuffixes = {"", "", "", "lar", "ler", "da", "de", "dan", "ı", "in", "ları", "s", "ing", "ed"};

// The generator has a fixed seed, so every run writes the same archive and timings from different
// runs can be compared.
struct Speech {
  std::mt19937 rng{20251216};
  std::vector<std::string> vocabulary;

  // The common words come first in the vocabulary, then 20,000 syllable words; word() treats the
  // index as frequency rank, so the common words are the most frequent.
  Speech() {
    vocabulary = kCommon;
    std::uniform_int_distribution<size_t> syl(0, kSyllables.size() - 1), len(2, 4);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (size_t k = len(rng); k > 0; --k) w += kSyllables[syl(rng)];
      vocabulary.push_back(w);
    }
  }
  // Zipf-like: common words often, the long tail rarely.
  std::string word() {
    std::uniform_real_distribution<double> u(0, 1);
    // pow(size, u) with u uniform in [0, 1) is log-uniform over [1, size), and minus one gives an
    // index from 0. With about 20,000 words, u = 0.5 gives about 141, so index 140, and u = 0.25
    // gives about 12, so index 11. Half of all draws therefore land in the first ~141 words.
    size_t i = static_cast<size_t>(std::pow(vocabulary.size(), u(rng))) - 1;
    std::string w = vocabulary[std::min(i, vocabulary.size() - 1)];
    // Only indices strictly past the common list can get a suffix, so the fixed common words keep
    // their exact spelling.
    if (i > kCommon.size()) w += kSuffixes[rng() % kSuffixes.size()];
    return w;
  }
  std::string sentence(size_t words) {
    std::string s;
    // Words are joined by single spaces, with none before the first word.
    for (size_t i = 0; i < words; ++i) s += (i ? " " : "") + word();
    return s;
  }
};

// Builds one JSON line per session with ids s-00000-meeting, s-00001-meeting and so on. Each
// session holds 20 transcripts, and each transcript is two ten-word sentences.
std::string archive(int sessions) {
  Speech speech;
  std::string out;
  // The reserve assumes about 10,500 bytes per session, so 10,000 sessions (about 100 MB) are
  // built without repeated reallocation.
  out.reserve(static_cast<size_t>(sessions) * 10500);
  const double day0 = 1735718400;  // 2025-01-01
  for (int s = 0; s < sessions; ++s) {
    // Sessions start an hour apart, and each chunk's timestamp is 5 s after the one before it plus
    // 0.123 s. For session 2, chunk 3 is at day0 + 7200 + 15.123.
    const double start = day0 + s * 3600.0;
    // The zero padding keeps the string order of ids the same as the session order for up to
    // 100,000 sessions.
    const std::string id = core::strf("s-%05d-meeting", s);
    core::Json transcripts = core::Json::array();
    for (int c = 1; c <= 20; ++c) {
      std::string a = speech.sentence(10), b = speech.sentence(10);
      transcripts.push_back(core::jsonMap({}));
      core::Json& tr = transcripts.back();
      tr["id"] = c;
      tr["engine"] = "elevenlabs";
      tr["final"] = a + " " + b;
      // Chunks whose number is a multiple of 3 (3, 6, 9, 12, 15, 18) are tagged "en", so six of
      // the twenty are English and the other fourteen are "tur".
      tr["lang"] = c % 3 ? "tur" : "en";
      // The same two sentences appear again here behind bracketed speaker labels, so each
      // transcript's words occur in two fields.
      tr["speakers"] = "[dedo] " + a + " [speaker_1] " + b;
      tr["timestamp"] = start + c * 5.0 + 0.123;
      tr["machine"] = "studio-pc";
      tr["category"] = "meeting";
      tr["session_id"] = id;
      tr["chunk_id"] = c;
      tr["state"] = "final";
    }
    // Apart from the id and transcripts, every record carries the same metadata, including the
    // same "started_at" and "stopped_at".
    core::Json rec = core::jsonMap({{"category", "meeting"},
                                    {"chunk_count", 20},
                                    {"duration_s", 100},
                                    {"elevenlabs_cost_usd", 0.0111},
                                    {"machine", "studio-pc"},
                                    {"session_id", id},
                                    {"started_at", "2025-01-01T00:00:00Z"},
                                    {"stopped_at", "2025-01-01T00:01:40Z"},
                                    {"transcripts", transcripts},
                                    {"user", "dedo"}});
    // Each record is one line followed by a newline, which is the sessions.jsonl layout.
    out += core::toJSON(rec) + "\n";
  }
  return out;
}

// The program's processor time so far (user and system), in milliseconds:
// a figure that does not grow when other work shares the machine.
double cpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of /proc/<pid>/stat is the command name in parentheses, and it can itself
  // contain spaces or ')'. Parsing therefore starts after the last ')', and skipping ") " makes
  // the first token field 3.
  size_t close = text.rfind(')');
  // Returns -1 when the stat file could not be read.
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields are counted from 3, so the 14th and 15th are utime and stime, both in clock ticks.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Converts ticks to milliseconds; for example, 250 ticks at 100 ticks per second gives 2,500 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // With no argument, 10,000 sessions are written; a non-numeric argument makes atoi return 0,
  // which gives an empty archive.
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  testsupport::FakeHub hub;
  testsupport::Program p(hub.url());
  const std::string text = archive(sessions);
  { std::ofstream(p.store() + "/sessions.jsonl", std::ios::binary) << text; }
  std::printf("archive:              %d sessions, %.1f MB\n", sessions, text.size() / 1048576.0);
  // VmRSS is in kB, which is why the figures are divided by 1024 when printed in MB.
  const long rssBefore = testsupport::procStatusField(p.pid(), "VmRSS");

  httplib::Client client("127.0.0.1", p.port());
  // The long read timeout leaves room for the first query, which indexes the whole archive.
  client.set_read_timeout(120, 0);
  const httplib::Headers auth = p.tokenHeader();
  size_t lastResults = 0;
  // Times the full HTTP round trip, exits the benchmark with status 1 on any failed request, and
  // keeps the result count for the per-query listing.
  auto query = [&](const std::string& q) {
    auto t0 = Clock::now();
    auto res = client.Get("/sessions/search?q=" + httplib::detail::encode_query_param(q) + "&limit=20", auth);
    auto took = Clock::now() - t0;
    if (!res || res->status != 200) {
      std::fprintf(stderr, "query %s failed\n", q.c_str());
      std::exit(1);
    }
    lastResults = testsupport::json(res->body)["results"].size();
    return ms(took);
  };

  // CPU time is sampled before and after the first query, then after the timed rounds, so the cost
  // of indexing is reported apart from the steady per-query cost.
  const double cpu0 = cpuMs(p.pid());
  const double first = query("toplantı");
  const double cpu1 = cpuMs(p.pid());
  const long rssIndexed = testsupport::procStatusField(p.pid(), "VmRSS");
  // The queries mix frequent words, an ASCII spelling of "soğuş", a lowercase "istanbul" against
  // the dotted capital "İstanbul", quoted phrases, the two-letter "ka", and "zzzz", which the
  // generator never produces.
  const std::vector<std::string> queries = {"the", "sogus", "kapı", "\"north door\"", "istanbul level", "ka",
                                            "kırmızı oyuncu", "düşman boss", "ışık", "zzzz", "merhaba dünya",
                                            "\"bir ve\"", "release", "soğuk sıcak ağaç"};
  std::vector<double> times;
  // 15 rounds of 14 queries gives 210 timings.
  for (int round = 0; round < 15; ++round)
    for (const auto& q : queries) times.push_back(query(q));
  const double cpu2 = cpuMs(p.pid());
  // After sorting, times[size/2] is the median (index 105 of 210, the upper middle) and back() is
  // the slowest query.
  std::sort(times.begin(), times.end());
  std::printf("first query:          %.0f ms (reads the archive into the index)\n", first);
  std::printf("queries after it:     %zu, median %.1f ms, worst %.1f ms\n", times.size(), times[times.size() / 2],
              times.back());
  std::printf("program CPU time:     %.0f ms for the first query, %.1f ms per query after it\n", cpu1 - cpu0,
              (cpu2 - cpu1) / static_cast<double>(times.size()));
  // One more pass is printed with each query's time and result count; these timings are not part
  // of the median.
  for (const auto& q : queries) {
    double t = query(q);
    std::printf("  %-22s %6.1f ms, %zu results\n", q.c_str(), t, lastResults);
  }

  // A new session appended: only the new line is read.
  {
    // The appended word cannot come from the generator: made-up words are at most four short
    // syllables, and none of the syllables begins with "be". A search hit must therefore come from
    // this new line.
    std::ofstream(p.store() + "/sessions.jsonl", std::ios::binary | std::ios::app)
        << R"({"category":"meeting","session_id":"s-99999-meeting","started_at":"2025-01-01T00:00:00Z","transcripts":[{"engine":"web-speech","final":"benzersizkelime burada","chunk_id":1}]})"
        << "\n";
  }
  const double afterAppend = query("benzersizkelime");
  std::printf("query after append:   %.1f ms, %zu result\n", afterAppend, lastResults);
  auto t0 = Clock::now();
  // This request is timed whatever status it returns.
  client.Get("/sessions/history?limit=50", auth);
  std::printf("history page of 50:   %.1f ms\n", ms(Clock::now() - t0));

  // VmHWM is the program's peak resident size over its whole life, including the indexing.
  std::printf("memory (RSS):         %.1f MB before the first query, %.1f MB after it, %.1f MB now, %.1f MB at most\n",
              rssBefore / 1024.0, rssIndexed / 1024.0, testsupport::procStatusField(p.pid(), "VmRSS") / 1024.0,
              testsupport::procStatusField(p.pid(), "VmHWM") / 1024.0);
  return 0;
}
