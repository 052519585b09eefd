/*
 * Serves the /health status answer and the control page. healthHandler gathers a recording
 * snapshot, the settings copied under tool.settingsMu, the updater's state and today's archived
 * cost, then writes one JSON object with its keys in ascending order. registerCoreRoutes binds one
 * page handler to "/ui", to "/" and to every path without a route; that handler fills the page
 * template through fillTemplate.
 */
#include "core/status.h"

#include <map>

#include "core/events.h"
#include "core/identity.h"
#include "core/sessions_file.h"
#include "core/settings.h"

namespace core {

namespace {
constexpr int kEnglish = 15;
constexpr int kTurkish = 75;
}  // namespace

std::vector<int> userLangs(const std::string& user) {
  static const std::map<std::string, std::vector<int>> table = {
      {"dedo", {kTurkish, kEnglish}}, {"ilka", {kTurkish, kEnglish}}, {"tomas", {kEnglish}},
      {"maren", {kEnglish}},          {"jonah", {kEnglish}},          {"priya", {kEnglish}},
  };
  // Lookup ignores case; a user missing from the table gets Turkish then English.
  auto it = table.find(toLower(user));
  return it == table.end() ? std::vector<int>{kTurkish, kEnglish} : it->second;
}

std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A '%' that ends the template, or is followed by anything but 's' or '%', is copied as it is.
    // For example, "a%sb%%c%d" with {"1"} gives "a1b%c%d".
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (tmpl[i + 1] == 's') {
        // When the values run out, any further "%s" places become empty rather than failing.
        if (next < values.size()) out += values[next++];
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

void healthHandler(Tool& tool, Request& r) {
  RecordingSnapshot rec = tool.recording.snapshot(false);
  bool saveAudio, saveToS3, traceLogs, autoShots;
  int64_t unread;
  std::string lang;
  {
    // The fields are copied under the lock, and the lock is released before the slower work below,
    // such as reading the archive for the daily cost.
    std::lock_guard lock(tool.settingsMu);
    saveAudio = tool.saveAudio;
    saveToS3 = tool.saveToS3;
    traceLogs = tool.traceLogs;
    autoShots = tool.autoScreenshots;
    unread = tool.chatUnread;
    lang = tool.recognizerLang;
  }
  Json updater = tool.updater ? tool.updater->snapshot() : Json::object();
  // Today's total adds the archived records of today to what the recording in progress has cost so
  // far.
  double daily = dailyCostUSD(tool.store) + rec.costUSD;

  Json langs = Json::array();
  for (int l : userLangs(tool.user)) langs.push_back(l);
  // Without a session token the reply sets elevenlabs_enabled to false and carries the help text
  // in hub_token_help; with a token, hub_token_help is empty.
  const bool hasToken = !tool.token().empty();

  // Keys are added in ascending order, straight into the object: the reply is
  // built once, without the sorting copy a map would make.
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.reserve(32);
  auto add = [&obj](const char* key, Json value) { obj.emplace_back(key, std::move(value)); };
  add("auto_screenshots", autoShots);
  add("big_online", false);
  add("capture_error", std::move(rec.captureError));
  add("capture_running", rec.capturing);
  add("chat_unread", unread);
  add("current_category", std::move(rec.category));
  add("current_chunk_count", rec.chunks);
  add("current_elevenlabs_cost_usd", rec.costUSD);
  add("current_session_id", std::move(rec.id));
  add("current_started_at", rfc3339(rec.startedAt));
  add("daily_elevenlabs_cost_usd", daily);
  add("elevenlabs_enabled", hasToken);
  add("fast_online", false);
  add("hub_queue", tool.recording.hubQueue().toJson());
  add("hub_token_help", hasToken ? std::string() : hubTokenHelp());
  // lang is copied here and only moved two keys later, so initial_recognizer_lang and
  // recognizer_lang carry the same value.
  add("initial_recognizer_lang", lang);
  add("live_transcript_count", rec.transcriptCount);
  add("machine", tool.machine);
  add("ok", true);
  add("recognizer_lang", std::move(lang));
  add("save_audio", saveAudio);
  add("save_to_s3", saveToS3);
  add("state", stateName(rec.state));
  add("store", tool.store);
  add("store_error", tool.recording.storeError());
  add("trace_logs", traceLogs);
  add("updater", std::move(updater));
  add("user", tool.user);
  add("user_langs", std::move(langs));
  add("version", kVersion);
  writeJSON(r, out);
}

void registerCoreRoutes(Router& router, Tool& tool, const std::string& pageTemplate) {
  router.add("/health", [&tool](Request& r) { healthHandler(tool, r); });
  router.add("/events", [&tool](Request& r) { sseHandler(tool, r); });
  // pageTemplate is captured by copy but tool by reference, so the Tool must outlive the router.
  // The four places are filled in order with version, user, machine and session token.
  auto ui = [&tool, pageTemplate](Request& r) {
    r.res.status = 200;
    r.res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    // The names come from settings and the host: shown as text, never as markup.
    r.res.set_content(fillTemplate(pageTemplate, {kVersion, htmlEscape(tool.user), htmlEscape(tool.machine), tool.sessionToken}),
                      "text/html; charset=utf-8");
  };
  router.add("/ui", ui);
  router.add("/", ui);
  // With the page as fallback, any path without a route answers 200 with the page rather than 404,
  // and this handler does not check the method.
  router.setFallback(ui);
}

}  // namespace core
