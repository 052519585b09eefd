/*
 * HTTP handlers of the recording feature cover starting, stopping and reading the live session,
 * posting text recognized in the browser, serving the spelling dictionary, uploading audio chunks,
 * retranscribing saved chunks, and reading or changing settings. Most handlers check the method
 * and then the token before touching any state. An audio upload is read as a multipart stream into
 * SpilledPart buffers, which share one memory budget and spill the rest to temporary files. The
 * chunk then takes the same handleChunk path as microphone audio. Retranscription lists a
 * session's chunk folder and queues the paths of its WAV files.
 */
#include "recording/endpoints.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/paths.h"
#include "core/sessions_file.h"
#include "core/text.h"
#include "platform/files.h"
#include "recording/audio.h"
#include "recording/capture.h"
#include "recording/filing.h"
#include "recording/queue.h"
#include "core/console.h"
#include "recording/sessions.h"
#include "recording/store.h"
#include "recording/transcribe.h"

namespace fs = std::filesystem;

namespace recording {

using core::Json;
using core::strf;

// ---------------------------------------------------------------- sessions

void sessionsStartHandler(core::Tool& tool, core::Request& r) {
  // Both checks run before the body is read, so an unauthorized request never starts a session.
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  // A missing, empty or malformed body, or a category that is not text, all
  // mean the default category.
  std::string category;
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) category = core::jsonString(*body, "category");
  if (category.empty()) category = "working";
  auto id = startSession(tool, category);
  if (!id) {
    core::writeJSON(r, core::errorJSON(id.error()));
    return;
  }
  // The category answered is the one actually used, so the caller can see when the default
  // applied.
  core::writeJSON(r, core::jsonMap({{"category", category}, {"session_id", *id}, {"state", "recording"}}));
}

void sessionsStopHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  auto record = stopSession(tool);
  core::writeJSON(r, record ? *record : core::errorJSON(record.error()));
}

void sessionsLiveHandler(core::Tool& tool, core::Request& r) {
  if (r.method() != "GET") {
    core::httpError(r, 405, "GET only");
    return;
  }
  if (!core::requireToken(tool, r)) return;
  // Transcripts are converted one by one into a JSON array alongside the session's id, category
  // and state name.
  core::RecordingSnapshot rec = tool.recording.snapshot(true);
  Json list = Json::array();
  for (const auto& t : rec.transcripts) list.push_back(core::toJson(t));
  core::writeJSON(r, core::jsonMap({{"category", rec.category},
                                    {"session_id", rec.id},
                                    {"state", core::stateName(rec.state)},
                                    {"transcripts", std::move(list)}}));
}

// ---------------------------------------------------------------- text and dictionary

void transcribeTextHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  std::string error;
  auto body = core::parseJSON(r.body(), &error);
  if (!body) {
    core::httpError(r, 400, error.empty() ? std::string("invalid JSON") : error);
    return;
  }
  int64_t utterance = 0;
  std::string text, state, lang, engine;
  // A JSON null body is accepted and leaves every field empty and utterance at 0.
  if (!body->is_null()) {
    if (!body->is_object()) {
      core::httpError(r, 400, "json: cannot unmarshal " + core::jsonTypeName(*body) + " into an object");
      return;
    }
    // An absent or null utterance_id keeps 0; any non-integer value, such as 1.5 or "3", is
    // refused with 400.
    if (auto it = body->find("utterance_id"); it != body->end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        core::httpError(r, 400, "json: cannot unmarshal " + core::jsonTypeName(*it) + " into field utterance_id of type int64");
        return;
      }
      utterance = it->get<int64_t>();
    }
    // Each key is paired with the variable it fills; absent or null keys leave it empty, while a
    // non-string value is refused.
    for (auto [key, out] : {std::pair{"text", &text}, {"state", &state}, {"lang", &lang}, {"engine", &engine}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string()) {
        core::httpError(r, 400,
                        "json: cannot unmarshal " + core::jsonTypeName(*it) + " into field " + key + " of type string");
        return;
      }
      *out = it->get<std::string>();
    }
  }

  std::string sessionID, category;
  if (auto running = tool.recording.running()) {
    sessionID = running->id;
    category = running->category;
  }
  // Text only lands in a running session; without one the answer is an error body rather than an
  // HTTP error.
  if (sessionID.empty()) {
    core::writeJSON(r, core::errorJSON("not recording"));
    return;
  }

  core::Transcript t;
  // The utterance number serves as both the transcript id and its chunk id.
  t.ID = utterance;
  t.ChunkID = utterance;
  t.Engine = engine.empty() ? "web-speech" : engine;
  t.Timestamp = core::unixSecondsMs(core::Clock::now());
  t.Machine = tool.machine;
  t.Category = category;
  t.SessionID = sessionID;
  t.State = state;
  t.Lang = lang;
  (state == "final" ? t.Final : t.Draft) = text;
  addTranscript(tool, t);
  core::writeJSON(r, core::jsonMap({{"ok", true}}));
}

// There is no method or token check here; an empty spelling list answers as an empty JSON array.
void dictionaryHandler(core::Tool& tool, core::Request& r) {
  r.res.status = 200;
  r.res.set_content(tool.customSpelling.empty() ? std::string("[]") : tool.customSpelling, "application/json");
}

// ---------------------------------------------------------------- audio upload

SpilledPart::SpilledPart(SpilledPart&& o) noexcept : mem_(std::move(o.mem_)), file_(o.file_), size_(o.size_) {
  // The moved-from part gives up its file, so that its destructor does not close the same file a
  // second time.
  o.file_ = nullptr;
  o.size_ = 0;
}

SpilledPart::~SpilledPart() {
  if (file_) std::fclose(file_);
}

// Bytes go to memory while the budget lasts and the rest go to a temporary file; once a file
// exists, every later byte goes there. The budget is passed by reference and shared by all parts
// of one form. Example: with 10 bytes of budget left and 25 bytes arriving, 10 stay in memory, 15
// go to the file, and every later part spills at once.
std::expected<void, std::string> SpilledPart::append(const char* data, size_t n, size_t& budget) {
  if (!file_) {
    size_t keep = std::min(n, budget);
    mem_.append(data, keep);
    budget -= keep;
    data += keep;
    n -= keep;
    size_ += keep;
    if (n == 0) return {};
    file_ = std::tmpfile();  // removed by the system once closed
    if (!file_) return std::unexpected(std::string("temporary file: ") + std::strerror(errno));
  }
  if (std::fwrite(data, 1, n, file_) != n) return std::unexpected(std::string("temporary file: write failed"));
  size_ += n;
  return {};
}

std::expected<std::string, std::string> SpilledPart::readAll() const {
  std::string out = mem_;
  if (!file_) return out;
  // Flushing before the seek makes the buffered writes readable; the file's bytes are then read
  // after the in-memory prefix.
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
    return std::unexpected(std::string("temporary file: ") + std::strerror(errno));
  out.resize(size_);
  size_t want = size_ - mem_.size();
  if (std::fread(out.data() + mem_.size(), 1, want, file_) != want)
    return std::unexpected(std::string("temporary file: short read"));
  return out;
}

namespace {

struct FormPart {
  std::string name;
  std::string filename;
  SpilledPart data;
};

// Reads a multipart form from the request stream, keeping at most
// kFormMemoryBytes of it in memory.
std::expected<std::vector<FormPart>, std::string> readMultipart(core::Request& r) {
  if (!r.raw.is_multipart_form_data()) return std::unexpected("request Content-Type isn't multipart/form-data");
  if (!r.reader) return std::unexpected("no request body");
  std::vector<FormPart> parts;
  size_t budget = kFormMemoryBytes;
  std::string failure;
  bool ok = (*r.reader)(
      [&](const httplib::MultipartFormData& header) {
        // Each header opens a new part; the data callback below always appends to the most recent
        // part.
        parts.push_back(FormPart{header.name, header.filename, {}});
        return true;
      },
      [&](const char* data, size_t n) {
        // Data arriving before any header aborts the read.
        if (parts.empty()) return false;
        auto res = parts.back().data.append(data, n, budget);
        if (!res) {
          failure = res.error();
          return false;
        }
        return true;
      });
  // The spill error is checked first, so a temporary-file failure is reported as such rather than
  // as a malformed body.
  if (!failure.empty()) return std::unexpected(failure);
  if (!ok) return std::unexpected("malformed multipart body");
  return parts;
}

}  // namespace

void audioChunkHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  auto parts = readMultipart(r);
  if (!parts) {
    core::httpError(r, 400, "parse: " + parts.error());
    return;
  }
  const FormPart* file = nullptr;
  std::string formSessionID;
  bool sawSessionID = false;
  // Only the first "file" part and the first session_id part without a filename count. A
  // session_id that cannot be read stays empty and falls back to the running session.
  for (const auto& p : *parts) {
    if (p.name == "file" && !file) file = &p;
    if (p.name == "session_id" && p.filename.empty() && !sawSessionID) {
      auto v = p.data.readAll();
      if (v) formSessionID = *v;
      sawSessionID = true;
    }
  }
  if (!file) {
    core::httpError(r, 400, "file field missing: http: no such file");
    return;
  }
  auto bytes = file->data.readAll();
  if (!bytes) {
    core::httpError(r, 500, "read: " + bytes.error());
    return;
  }
  // 44 bytes is the header size buildWAV writes; only the size is checked, not the header's
  // content.
  if (bytes->size() < 44) {
    core::httpError(r, 400, "WAV too small");
    return;
  }

  core::Recording::Running running;
  // A result of 0 means nothing is recording; otherwise `running` is filled with the session the
  // chunk was counted into.
  const int64_t chunk = tool.recording.countChunk(&running);
  if (chunk == 0) {
    core::writeJSON(r, core::errorJSON("not recording"));
    return;
  }
  // The marker is updated for the running session, even when the form names another session id.
  updateSessionMarker(tool, running.id);
  const std::string sessionID = formSessionID.empty() ? running.id : formSessionID;
  core::sayOut(strf("  [audio/chunk] %s chunk %lld  wav=%zu bytes", core::clockHMS(core::Clock::now()).c_str(),
              static_cast<long long>(chunk), bytes->size()));
  // Uploads go the microphone's way, without the energy gate. A session id
  // from the form names a folder and an object key only when it is a plain
  // name; anything else could point outside the chunk folders.
  handleChunk(tool, sessionID, running.category, chunk, std::make_shared<const std::string>(std::move(*bytes)),
              readChunkSettings(tool));
  // The answer carries the number the chunk was counted under.
  core::writeJSON(r, core::jsonMap({{"chunk", chunk}, {"ok", true}}));
}

// ---------------------------------------------------------------- retranscription

void retranscribeHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  auto body = core::parseJSON(r.body());
  std::string sessionID;
  // The body must be an object or null; a null body ends at "session_id required" below.
  if (!body || !(body->is_object() || body->is_null())) {
    core::httpError(r, 400, "bad json");
    return;
  }
  if (body->is_object()) {
    auto it = body->find("session_id");
    // A session_id that is present but neither null nor a string is refused rather than treated as
    // empty.
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      core::httpError(r, 400, "bad json");
      return;
    }
    sessionID = core::jsonString(*body, "session_id");
  }
  if (sessionID.empty()) {
    core::httpError(r, 400, "session_id required");
    return;
  }
  auto found = core::sessionChunkDir(tool.store, sessionID);
  if (!found) {
    core::httpError(r, 404, "session dir not found: invalid session id: " + found.error());
    return;
  }
  const std::string& dir = *found;
  struct Entry {
    std::string name;
    bool skip;  // not a regular file
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      core::httpError(r, 404, "session dir not found: open " + dir + ": " + core::errorText(ec));
      return;
    }
    // An error while iterating stops the listing quietly; the entries gathered so far are still
    // used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // Only regular files: a link in the folder could point anywhere.
      entries.push_back({it->path().filename().string(), !it->is_regular_file(tec) || it->is_symlink(tec)});
    }
    // Sorting by name puts equal-length names in numeric order, as 0002.wav before 0010.wav, so
    // chunks are queued in that order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }

  std::string category;
  // The category comes from the stored session record, with "working" as the default.
  if (auto rec = core::findSessionByID(tool.store, sessionID)) category = core::jsonString(*rec, "category");
  if (category.empty()) category = "working";

  int queued = 0;
  for (const auto& e : entries) {
    // Only names made of digits followed by .wav are chunks: "0003.wav" gives 3, while "notes.wav"
    // and links are skipped.
    const auto chunk = chunkNumberOf(e.name, ".wav");
    if (e.skip || !chunk) continue;
    const std::string path = (fs::path(dir) / e.name).string();
    // The file is read when its turn comes; an hour of chunks is not held
    // in memory meanwhile.
    if (!std::ifstream(path, std::ios::binary).good()) continue;
    QueuedChunk item;
    item.sessionID = sessionID;
    item.category = category;
    item.chunk = *chunk;
    item.wavPath = path;  // kept: it is the saved audio
    queueChunk(tool, std::move(item));
    ++queued;
  }
  core::sayOut(strf("  [retranscribe] %s: %d chunks queued", sessionID.c_str(), queued));
  // chunks_found counts every entry in the folder, while queued counts only those handed on.
  // Example: 0001.wav, 0002.wav and notes.txt give 3 and 2.
  core::writeJSON(r, core::jsonMap({{"chunks_found", entries.size()},
                                    {"ok", true},
                                    {"queued", queued},
                                    {"session_id", sessionID}}));
}

// ---------------------------------------------------------------- settings

void settingsHandler(core::Tool& tool, core::Request& r) {
  // A POST applies its changes and then falls through to answer with the current settings; any
  // other method only reads them.
  if (r.method() == "POST") {
    if (!core::requireToken(tool, r)) return;
    std::string newLang;
    if (auto body = core::parseJSON(r.body()); body && body->is_object()) {
      // A key that is absent or not a boolean leaves that setting unchanged.
      auto boolean = [&](const char* key) -> std::optional<bool> {
        auto it = body->find(key);
        if (it == body->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
      };
      auto saveAudio = boolean("save_audio"), saveToS3 = boolean("save_to_s3"), traceLogs = boolean("trace_logs"),
           autoShots = boolean("auto_screenshots");
      std::string lang = core::jsonString(*body, "recognizer_lang");
      // Only these two recognizer languages are accepted; any other value is ignored.
      if (lang == "en-US" || lang == "tr-TR") newLang = lang;
      // All writes happen under the same mutex that readChunkSettings takes, so a chunk never sees
      // half of an update.
      std::lock_guard lock(tool.settingsMu);
      if (saveAudio) tool.saveAudio = *saveAudio;
      if (saveToS3) tool.saveToS3 = *saveToS3;
      if (traceLogs) tool.traceLogs = *traceLogs;
      if (autoShots) tool.autoScreenshots = *autoShots;
      if (!newLang.empty()) tool.recognizerLang = newLang;
    }
    // The console line is written after the lock is released.
    if (!newLang.empty()) core::sayOut("[settings] recognizer_lang \xE2\x86\x92 " + newLang);
  }
  Json answer;
  {
    // The answer is read under the lock, so it shows one consistent set of values.
    std::lock_guard lock(tool.settingsMu);
    answer = core::jsonMap({
        {"auto_screenshots", tool.autoScreenshots},
        {"recognizer_lang", tool.recognizerLang},
        {"save_audio", tool.saveAudio},
        {"save_to_s3", tool.saveToS3},
        {"trace_logs", tool.traceLogs},
    });
  }
  core::writeJSON(r, answer);
}

}  // namespace recording
