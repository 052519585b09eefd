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
  auto it = table.find(toLower(user));
  return it == table.end() ? std::vector<int>{kTurkish, kEnglish} : it->second;
}

std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (tmpl[i + 1] == 's') {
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
  RecordingSnapshot rec;
  {
    std::lock_guard lock(tool.stateMu);
    rec = copyRecordingState(tool, false);
  }
  bool saveAudio, saveToS3, traceLogs, autoShots;
  int64_t unread;
  std::string lang;
  {
    std::lock_guard lock(tool.settingsMu);
    saveAudio = tool.saveAudio;
    saveToS3 = tool.saveToS3;
    traceLogs = tool.traceLogs;
    autoShots = tool.autoScreenshots;
    unread = tool.chatUnread;
    lang = tool.recognizerLang;
  }
  Json updater = tool.updater ? tool.updater->snapshot() : Json::object();
  double daily = dailyCostUSD(tool.store) + rec.costUSD;

  Json langs = Json::array();
  for (int l : userLangs(tool.user)) langs.push_back(l);

  writeJSON(r, jsonMap({
                   {"ok", true},
                   {"version", kVersion},
                   {"state", rec.state},
                   {"current_session_id", rec.id},
                   {"current_category", rec.category},
                   {"current_started_at", rfc3339(rec.startedAt)},
                   {"current_chunk_count", rec.chunks},
                   {"current_elevenlabs_cost_usd", rec.costUSD},
                   {"daily_elevenlabs_cost_usd", daily},
                   {"live_transcript_count", rec.transcriptCount},
                   {"machine", tool.machine},
                   {"user", tool.user},
                   {"store", tool.store},
                   {"save_audio", saveAudio},
                   {"save_to_s3", saveToS3},
                   {"trace_logs", traceLogs},
                   {"auto_screenshots", autoShots},
                   {"recognizer_lang", lang},
                   {"initial_recognizer_lang", lang},
                   {"user_langs", langs},
                   {"elevenlabs_enabled", !tool.token().empty()},
                   {"hub_token_help", tool.token().empty() ? hubTokenHelp() : ""},
                   {"capture_running", rec.capturing},
                   {"capture_error", rec.captureError},
                   {"updater", updater},
                   {"chat_unread", unread},
                   {"fast_online", false},
                   {"big_online", false},
               }));
}

void registerCoreRoutes(Router& router, Tool& tool, const std::string& pageTemplate) {
  router.add("/health", [&tool](Request& r) { healthHandler(tool, r); });
  router.add("/events", [&tool](Request& r) { sseHandler(tool, r); });
  auto ui = [&tool, pageTemplate](Request& r) {
    r.res.status = 200;
    r.res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    r.res.set_content(fillTemplate(pageTemplate, {kVersion, tool.user, tool.machine, tool.sessionToken}),
                      "text/html; charset=utf-8");
  };
  router.add("/ui", ui);
  router.add("/", ui);
  router.setFallback(ui);
}

}  // namespace core
