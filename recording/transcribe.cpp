/*
 * Sends one recorded WAV chunk to the hub's transcribe endpoint as a multipart form, together with
 * the spelling dictionary. It then decodes the JSON reply strictly and drops text that is empty,
 * made only of parenthesised groups, or in a language other than Turkish or English. A kept result
 * is stored through addTranscript, after which screenshot and translation tasks may be queued and
 * the chunk's cost is added. The returned HubAttempt tells the caller to retry, that the token was
 * refused, or (its default value) that the chunk is finished, whether it produced a transcript or
 * not.
 */
#include "recording/transcribe.h"

#include <atomic>
#include <regex>
#include <thread>

#include "core/hub.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "core/console.h"
#include "recording/filing.h"
#include "recording/store.h"
#include "core/tasks.h"

namespace recording {

using core::strf;

// The boundary is "----morva" plus the wall-clock time in nanoseconds, so it differs between
// requests whenever the clock has advanced.
std::string makeBoundary() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now().time_since_epoch()).count();
  return strf("----morva%lld", static_cast<long long>(ns));
}

std::string multipartBody(const std::string& boundary, int64_t chunk, const std::string& wav,
                          const std::string& dictionary) {
  std::string body;
  // Reserves room for the audio, the dictionary, four boundary copies and about 256 bytes of part
  // headers.
  body.reserve(wav.size() + dictionary.size() + 4 * boundary.size() + 256);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk" +
          std::to_string(chunk) + ".wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n";
  // An empty dictionary or an empty JSON array sends no custom_spelling part at all.
  if (!dictionary.empty() && dictionary != "[]") {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + core::goQuote("custom_spelling") +
            "\r\n\r\n" + dictionary + "\r\n";
  }
  // The closing delimiter ends with "--" after the boundary.
  body += "--" + boundary + "--\r\n";
  return body;
}

namespace {

// A string field that may be absent or null; anything else is a decode error.
bool readString(const core::Json& obj, const char* key, std::string& out, std::string& error) {
  // An absent or null key succeeds and leaves `out` untouched, so the field keeps its default
  // empty string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("json: cannot unmarshal ") + core::jsonTypeName(*it) + " into field " + key + " of type string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<TranscribeReply, std::string> parseTranscribeReply(const std::string& body) {
  std::string error;
  auto parsed = core::parseJSON(body, &error);
  if (!parsed) return std::unexpected(error.empty() ? std::string("invalid JSON") : error);
  TranscribeReply reply;
  // A JSON null body decodes to an empty reply rather than an error.
  if (parsed->is_null()) return reply;
  if (!parsed->is_object())
    return std::unexpected("json: cannot unmarshal " + core::jsonTypeName(*parsed) + " into an object");
  if (!readString(*parsed, "text", reply.text, error) ||
      !readString(*parsed, "language_code", reply.languageCode, error))
    return std::unexpected(error);
  // language_probability is only type-checked; its value is never stored.
  if (auto it = parsed->find("language_probability");
      it != parsed->end() && !it->is_null() && !it->is_number())
    return std::unexpected("json: cannot unmarshal " + core::jsonTypeName(*it) + " into field language_probability of type float64");
  if (auto it = parsed->find("words"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected("json: cannot unmarshal " + core::jsonTypeName(*it) + " into field words of type array");
    for (const auto& w : *it) {
      // A null entry still adds an empty Word, so the word positions stay aligned with the reply.
      if (w.is_null()) {
        reply.words.push_back({});
        continue;
      }
      if (!w.is_object())
        return std::unexpected("json: cannot unmarshal " + core::jsonTypeName(w) + " into field words of type object");
      Word word;
      if (!readString(w, "text", word.text, error) || !readString(w, "speaker_id", word.speakerID, error))
        return std::unexpected(error);
      reply.words.push_back(std::move(word));
    }
  }
  return reply;
}

// A new "[name]" label starts whenever the speaker changes. "speaker_0" becomes the user and an
// empty id becomes "?". For example, words a/speaker_0, b/speaker_0, c/speaker_1, d/"" with user
// "ana" give "[ana] a b [speaker_1] c [?] d".
std::string speakerText(const std::vector<Word>& words, const std::string& user) {
  std::string out;
  std::string current;
  bool first = true;
  for (const auto& w : words) {
    std::string name = w.speakerID.empty() ? "?" : w.speakerID == "speaker_0" ? user : w.speakerID;
    if (first || name != current) {
      if (!first) out += " ";
      out += "[" + name + "] " + w.text;
      current = name;
      first = false;
    } else {
      out += " " + w.text;
    }
  }
  return out;
}

// True only when the trimmed text is one or more balanced groups with just whitespace between
// them. "(music) (laughs)" and "()" pass, while "(a) b" and ")(" fail. Anything may appear inside
// a group, including nested parentheses.
bool isParentheticalOnly(const std::string& text) {
  std::string s = core::trim(text);
  if (s.empty() || s.front() != '(' || s.back() != ')') return false;
  int depth = 0;
  bool group = false;
  for (char c : s) {
    if (c == '(') {
      ++depth;
      group = true;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return group && depth == 0;
}

// An empty code counts as supported. The code is lowercased and trimmed, and any part from the
// first dash on is cut, so "TR-tr" becomes "tr" and passes, while a leading dash as in "-en" is
// kept and fails.
bool isSupportedLang(const std::string& code) {
  std::string c = core::trim(core::toLower(code));
  if (c.empty()) return true;
  if (auto dash = c.find('-'); dash != std::string::npos && dash > 0) c = c.substr(0, dash);
  if (c.size() == 2) return c == "en" || c == "tr";
  if (c.size() == 3) return c == "eng" || c == "tur";
  return false;
}

bool saysScreenshot(const std::string& text) {
  // Matches "screenshot" or "screen shot" as whole words, with any whitespace between them and any
  // letter case.
  static const std::regex command(R"(\bscreen\s*shot\b)", std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(text, command);
}

// Every failure yields an empty string: no token, empty text, transport error, non-200 status, or
// no string "translation" in the reply.
std::string translateToEN(const std::string& text, const std::string& sourceLang) {
  std::string token = core::giteaToken();
  if (token.empty() || text.empty()) return {};
  core::Json body = core::jsonMap({{"source_lang", sourceLang}, {"target_lang", "English"}, {"text", text}});
  auto res = core::postJSON(core::hubURL("/api/v1/translate"), core::tokenAuth(token), core::toJSON(body), 8000);
  if (!res || res->status != 200) return {};
  auto parsed = core::parseJSON(res->body);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("translation");
  if (it == parsed->end() || !it->is_string()) return {};
  return core::trim(it->get<std::string>());
}

void autoScreenshot(core::Tool& tool, const std::string& sessionID, int64_t chunk) {
  // A hook installed by the build takes the screenshot; without one the request is only logged.
  if (tool.hooks.autoScreenshot) return tool.hooks.autoScreenshot(tool, sessionID, chunk);
  core::sayErr(strf("[screenshot] screenshots are not available in this build (session %s chunk %lld)", sessionID.c_str(),
              static_cast<long long>(chunk)));
}

namespace {

void takeScreenshotLater(core::Tool& tool, const std::string& sessionID, int64_t chunk) {
  core::Tool* tp = &tool;
  // When the task queue refuses the post, the screenshot for this chunk is skipped and the skip is
  // logged.
  if (!core::tasks().post("screenshot", [tp, sessionID, chunk] { autoScreenshot(*tp, sessionID, chunk); }))
    core::sayErr(strf("[screenshot] too many screenshots waiting; chunk %lld skipped", static_cast<long long>(chunk)));
}

}  // namespace

HubAttempt transcribeElevenLabs(core::Tool& tool, const std::string& sessionID, const std::string& category,
                                int64_t chunk, const std::string& wav, const std::string& token) {
  const long long n = static_cast<long long>(chunk);

  const std::string boundary = makeBoundary();
  platform::HttpRequest req;
  req.method = "POST";
  req.url = core::hubURL("/api/v1/transcribe");
  req.headers.emplace_back("Authorization", core::tokenAuth(token));
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = multipartBody(boundary, chunk, wav, tool.customSpelling);
  req.timeoutMs = 30000;
  auto res = platform::httpDo(req);
  // A transport failure is retried and reported as "unreachable".
  if (!res) {
    core::sayErr(strf("[elevenlabs] request failed chunk=%lld: ", n) + res.error());
    return {HubAttempt::retry, "unreachable", res.error()};
  }
  if (res->status != 200) {
    std::string body = res->body.size() > 200 ? res->body.substr(0, 200) + "..." : res->body;
    core::sayErr(strf("[elevenlabs] HTTP %d chunk=%lld: ", res->status, n) + body);
    const std::string error = strf("HTTP %d", res->status);
    // 401 and 403 mean the token was refused; 429 and any 5xx are worth retrying.
    if (res->status == 401 || res->status == 403) return {HubAttempt::refused, "token_refused", error};
    if (res->status == 429 || res->status >= 500) return {HubAttempt::retry, "hub_error", error};
    // Any other refusal would be the same next time: the chunk leaves the
    // queue (its file stays when audio is saved).
    return {};
  }
  auto reply = parseTranscribeReply(res->body);
  // An undecodable reply also returns the default attempt, so the chunk is not retried.
  if (!reply) {
    core::sayErr(strf("[elevenlabs] parse failed chunk=%lld: ", n) + reply.error());
    return {};
  }

  const std::string text = core::trim(reply->text);
  const std::string& lang = reply->languageCode;
  const std::string speakers = speakerText(reply->words, tool.user);
  // Dropped chunks return before addChunkCost runs, so no cost is recorded for them.
  if (text.empty()) return {};
  if (isParentheticalOnly(text)) {
    core::sayErr(strf("[filter] drop parenthetical chunk=%lld (%s) ", n, lang.c_str()) + core::goQuote(text));
    return {};
  }
  // An empty language code is never filtered here.
  if (!lang.empty() && !isSupportedLang(lang)) {
    core::sayErr(strf("[filter] drop non-TR/EN chunk=%lld (%s) ", n, lang.c_str()) + core::goQuote(text));
    return {};
  }

  core::Transcript t;
  // Both ID and ChunkID hold the chunk number.
  t.ID = chunk;
  t.Engine = "elevenlabs";
  t.Final = text;
  t.Lang = lang;
  t.Speakers = speakers;
  t.Timestamp = core::unixSecondsMs(core::Clock::now());
  t.Machine = tool.machine;
  t.Category = category;
  t.SessionID = sessionID;
  t.ChunkID = chunk;
  t.State = "final";
  addTranscript(tool, t);

  // A spoken "screenshot" queues one capture. The autoScreenshots setting below can queue a second
  // one for the same chunk.
  if (saysScreenshot(text)) takeScreenshotLater(tool, sessionID, chunk);

  const std::string lower = core::toLower(lang);
  // Any lowercased code other than exactly "en" or "eng" queues a translation; "tr" does, for
  // example.
  if (!lower.empty() && lower != "en" && lower != "eng") {
    core::Tool* tp = &tool;
    // The task works on its own copy of t. The updated copy keeps the same engine and chunk id, so
    // addTranscript replaces the earlier entry or, if the session is already filed, files it late.
    // A translation that is empty or equal to the original text is discarded.
    bool queued = core::tasks().post("translate", [tp, t] {
      std::string translation = translateToEN(t.Final, t.Lang);
      if (translation.empty() || translation == t.Final) return;
      core::Transcript updated = t;
      updated.Translation = translation;
      addTranscript(*tp, updated);
    });
    if (!queued) core::sayErr(strf("[translate] too many translations waiting; chunk %lld stays untranslated", n));
  }

  // addChunkCost returns the session's running total, which is what the log line prints.
  const double total = addChunkCost(tool, sessionID, kChunkCostUSD);
  core::sayOut(strf("  [elevenlabs] chunk %lld (%s) \xE2\x86\x92 ", n, lang.c_str()) + text + strf("  cost=$%.4f", total));

  bool autoShots;
  {
    // The setting is read under settingsMu because it can change while a session records.
    std::lock_guard lock(tool.settingsMu);
    autoShots = tool.autoScreenshots;
  }
  if (autoShots) takeScreenshotLater(tool, sessionID, chunk);
  // Success also returns the default attempt.
  return {};
}

}  // namespace recording
