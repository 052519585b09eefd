#include "capture/screenshots.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "capture/base64.h"
#include "capture/desktop.h"
#include "capture/files.h"
#include "capture/share.h"
#include "core/artefacts.h"
#include "core/console.h"
#include "core/events.h"
#include "core/hub.h"
#include "core/identity.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using core::Json;
using core::strf;

namespace capture {
namespace {

// Pasted images are larger than the JSON requests the default limit is for.
constexpr size_t kPasteBodyLimit = 64u << 20;

bool isFull(const std::string& window) { return core::toLower(window) == "full"; }

std::string noWindow(const std::string& window) { return "no window matching '" + window + "'"; }

// The s3 address when the setting is on, after starting the upload.
std::string uploadIfOn(core::Tool& tool, bool s3, const std::string& session, const std::string& fileName,
                       const std::string& bytes) {
  if (!s3) return {};
  startUpload(tool, session, fileName, bytes);
  return core::screenshotS3URL(tool.machine, session, fileName);
}

// A running game build's screenshot, when the start-up wired the game bridge
// in and a build answers.
std::expected<Json, std::string> gameScreenshot(core::Tool& tool) {
  if (!tool.hooks.gameScreenshot) return std::unexpected(std::string("no game bridge"));
  return tool.hooks.gameScreenshot(tool);
}

// Only called with a record that gameScreenshot returned, so the hook is there.
Json announceGame(core::Tool& tool, Json record, int64_t chunk, const std::string& note) {
  return tool.hooks.announceGameScreenshot(tool, std::move(record), chunk, note);
}

std::expected<std::string, std::string> writeInto(const std::expected<std::string, std::string>& dir,
                                                  const std::string& name, const std::string& bytes) {
  if (!dir) return std::unexpected(dir.error());
  return writeShot(*dir, name, bytes);
}

void handleSingle(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  const std::string window = r.query("window");
  if (window.empty()) return core::httpError(r, 400, "?window= required (e.g. Unity, Chrome, full)");
  const SessionName s = currentSession(tool);
  const bool s3 = saveToS3(tool);
  const bool full = isFull(window);
  if (!full) {
    if (auto game = gameScreenshot(tool))
      return core::writeJSON(r, announceGame(tool, std::move(*game), s.chunks, window));
  }
  auto dir = screenshotDir(tool.store, s.name);
  std::string name, png;
  Json record;
  std::optional<WindowCapture> shot;
  if (full) {
    auto img = captureDesktop();
    if (!img) return core::httpError(r, 500, img.error());
    auto encoded = encodeDesktopPNG(*img);
    if (!encoded) return core::httpError(r, 500, encoded.error());
    png = std::move(*encoded);
    name = fullFileName(timePart(), s.chunks);
  } else {
    auto found = captureMatchingWindow(window);
    if (!found) return core::httpError(r, 500, found.error());
    if (!*found) return core::httpError(r, 404, noWindow(window));
    shot = std::move(**found);
    png = std::move(shot->PNG);
    name = singleFileName(timePart(), shot->Title, s.chunks);
  }
  auto path = writeInto(dir, name, png);
  if (!path) return core::httpError(r, 500, "write failed: " + path.error());
  const std::string s3url = uploadIfOn(tool, s3, s.name, name, png);
  const auto size = static_cast<int64_t>(png.size());
  if (full) {
    record = fullRecord(*path, s3url, size, s.chunks);
  } else {
    record = singleRecord({*path, s3url, shot->Title, shot->Title, shot->X, shot->Y, shot->W, shot->H, size, s.chunks});
  }
  core::broadcast(tool, "screenshot", core::toJSON(record));
  core::sayOut(strf("  [screenshot] %s (%lld bytes)", path->c_str(), static_cast<long long>(size)));
  core::writeJSON(r, record);
}

void handleMulti(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  const SessionName s = currentSession(tool);
  if (auto game = gameScreenshot(tool)) {
    Json rec = announceGame(tool, std::move(*game), s.chunks, "multi");
    return core::writeJSON(r, core::jsonMap({{"count", 1},
                                             {"ok", true},
                                             {"shots", Json::array({std::move(rec)})},
                                             {"source", "godot-agent-api"}}));
  }
  auto caps = captureAllWindows();
  if (!caps) return core::httpError(r, 500, caps.error());
  auto dir = screenshotDir(tool.store, s.name);
  const std::string time = timePart();
  const bool s3 = saveToS3(tool);
  Json shots = Json::array();
  for (size_t i = 0; i < caps->size(); ++i) {
    const WindowCapture& c = (*caps)[i];
    const std::string name = multiFileName(time, i, c.Title);
    auto path = writeInto(dir, name, c.PNG);
    if (!path) continue;
    const std::string s3url = uploadIfOn(tool, s3, s.name, name, c.PNG);
    Json rec = multiRecord({*path, s3url, c.Title, c.Title, c.X, c.Y, c.W, c.H, static_cast<int64_t>(c.PNG.size()),
                            s.chunks});
    core::broadcast(tool, "screenshot", core::toJSON(rec));
    shots.push_back(std::move(rec));
  }
  const size_t count = shots.size();
  core::sayOut(strf("  [multi-screenshot] %zu windows captured for session %s", count, s.name.c_str()));
  core::writeJSON(r, core::jsonMap({{"count", count}, {"ok", true}, {"shots", std::move(shots)}}));
}

void handlePaste(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  auto body = core::parseJSON(r.body());
  if (!body || !body->is_object()) return core::httpError(r, 400, "bad json");
  std::string image, note;
  int64_t chunk = 0;
  if (!core::readStringFields(*body, {{"image_b64", &image}, {"note", &note}}) ||
      !core::readInt64Field(*body, "chunk_id", chunk))
    return core::httpError(r, 400, "bad json");
  std::string_view data = image;
  if (auto comma = data.find(','); comma != std::string_view::npos && comma >= 1 && core::startsWith(data, "data:"))
    data.remove_prefix(comma + 1);
  auto bytes = base64Decode(data);
  if (!bytes) return core::httpError(r, 400, "bad base64");

  const SessionName s = currentSession(tool);
  const std::string name = pastedFileName(timePart(), chunk);
  auto path = writeInto(screenshotDir(tool.store, s.name), name, *bytes);
  if (!path) return core::httpError(r, 500, "write failed: " + path.error());
  const std::string s3url = uploadIfOn(tool, saveToS3(tool), s.name, name, *bytes);
  const auto size = static_cast<int64_t>(bytes->size());
  core::sayOut(strf("  [screenshot] %s (%lld bytes, chunk_id=%lld)", path->c_str(), static_cast<long long>(size),
                    static_cast<long long>(chunk)));
  core::broadcast(tool, "screenshot", core::toJSON(pastedRecord(*path, s3url, chunk, note, s.name)));
  core::writeJSON(r, core::jsonMap({{"chunk_id", chunk},
                                    {"ok", true},
                                    {"path", *path},
                                    {"s3_url", s3url},
                                    {"size", size},
                                    {"url", localFileURL(*path)}}));
}

void handleDescribe(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  const std::string window = r.query("window");
  if (window.empty()) return core::httpError(r, 400, "?window= required (e.g. Unity, Chrome, full)");
  const std::string prompt = r.query("prompt");
  const auto started = std::chrono::steady_clock::now();

  std::string png, title, path;
  bool fromGame = false;
  if (!isFull(window)) {
    if (auto game = gameScreenshot(tool)) {
      std::string gamePath = core::jsonString(*game, "path");
      if (auto bytes = platform::readFile(gamePath)) {
        png = std::move(*bytes);
        title = strf("Godot Game :%d", (*game)["port"].get<int>());
        path = gamePath;
        fromGame = true;
      }
    }
  }
  if (!fromGame) {
    if (isFull(window)) {
      auto img = captureDesktop();
      if (!img) return core::httpError(r, 500, img.error());
      auto encoded = encodeDesktopPNG(*img);
      if (!encoded) return core::httpError(r, 500, encoded.error());
      png = std::move(*encoded);
      title = "Full Desktop";
    } else {
      auto found = captureMatchingWindow(window);
      if (!found) return core::httpError(r, 500, found.error());
      if (!*found) return core::httpError(r, 404, noWindow(window));
      png = std::move((*found)->PNG);
      title = (*found)->Title;
    }
  }
  const SessionName s = currentSession(tool);
  std::string fileName;
  if (fromGame) {
    fileName = fs::path(path).filename().string();
  } else {
    fileName = describedFileName(timePart(), title, s.chunks);
    auto dir = screenshotDir(tool.store, s.name);
    if (dir) path = (fs::path(*dir) / fileName).string();
    // A failed write does not stop the description.
    (void)writeInto(dir, fileName, png);
  }
  const std::string s3url = uploadIfOn(tool, saveToS3(tool), s.name, fileName, png);

  const std::string osArch = platform::osName() + "/" + platform::archName();
  Json tags = Json::object();
  tags["machine"] = tool.machine;
  tags["user"] = tool.user;
  tags["os"] = osArch;
  tags["timestamp"] = core::rfc3339UTC(core::Clock::now());
  tags["window"] = title;
  TitleTags tt = titleTags(title);
  if (!tt.category.empty()) tags["category"] = tt.category;
  if (!tt.project.empty()) tags["project"] = tt.project;
  std::string profile = platform::getEnv("USERPROFILE");
  if (profile.empty()) profile = core::homeDir();
  std::error_code ec;
  addSnapshotTags(tags, fs::current_path(ec).string(), profile);
  tags = core::sortedKeys(tags);

  Json body = Json::object();
  body["image"] = base64Encode(png);
  body["machine"] = tool.machine;
  body["user"] = tool.user;
  body["os"] = osArch;
  body["tags"] = std::move(tags);
  if (!prompt.empty()) body["prompt"] = prompt;
  body = core::sortedKeys(body);
  png.clear();

  const std::string token = core::giteaToken();
  if (token.empty())
    return core::writeJSON(r, core::jsonMap({{"error", "no API token configured (gitea_token in config.json)"},
                                             {"ok", false}}));
  auto res = core::postJSON(core::hubURL("/api/v1/hub/describe"), core::tokenAuth(token), core::toJSON(body), 30000);
  if (!res)
    return core::writeJSON(r, core::jsonMap({{"error", "hub API failed: " + res.error()},
                                             {"ok", false},
                                             {"path", path},
                                             {"window_title", title}}));
  if (res->status >= 400)
    return core::writeJSON(r, core::jsonMap({{"error", strf("hub API %d: ", res->status) + res->body},
                                             {"ok", false},
                                             {"path", path},
                                             {"window_title", title}}));
  std::string description;
  double cost = 0;
  if (auto reply = core::parseJSON(res->body); reply && reply->is_object()) {
    if (auto it = reply->find("description"); it != reply->end() && it->is_string()) description = *it;
    if (auto it = reply->find("cost_usd"); it != reply->end() && it->is_number()) cost = *it;
  }
  const long long latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Json rec = Json::object();
  rec["ok"] = true;
  rec["description"] = description;
  rec["window_title"] = title;
  rec["cost_usd"] = cost;
  rec["latency_ms"] = latency;
  rec["path"] = path;
  rec["s3_url"] = s3url;
  core::broadcast(tool, "screenshot", core::toJSON(rec));
  core::sayOut(strf("  [describe] %s \xE2\x86\x92 %zu chars (%lldms, $%.6f)", title.c_str(), description.size(),
                    latency, cost));
  core::writeJSON(r, rec);
}

}  // namespace

TitleTags titleTags(const std::string& title) {
  const std::string t = core::lowerText(title);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("godot")) return {"godot-game", "zelto-game"};
  if (has("unity")) return {"unity-editor", "duskmere"};
  if (has("cursor") || has("code")) return {"code-editor", ""};
  if (has("chrome") || has("firefox")) return {"browser", ""};
  return {};
}

void addSnapshotTags(Json& tags, const std::string& workDir, const std::string& profileDir) {
  const fs::path rel = fs::path(".game-cli") / "snapshot.json";
  for (const fs::path& base : {fs::path(workDir), fs::path(profileDir) / "morva-ltd" / "duskmere"}) {
    if (base.empty()) continue;
    auto text = platform::readFile((base / rel).string());
    if (!text) continue;
    auto v = core::parseJSON(*text);
    if (v && v->is_object()) {
      tags["unity_snapshot"] = true;
      if (auto it = v->find("playMode"); it != v->end() && it->is_string()) tags["unity_play_mode"] = *it;
      if (auto it = v->find("activeScene"); it != v->end() && it->is_string()) tags["unity_scene"] = *it;
      if (auto it = v->find("consoleErrors"); it != v->end() && it->is_number()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) tags["unity_errors"] = static_cast<int64_t>(d);
      }
    }
    return;
  }
}

void autoScreenshot(core::Tool& tool, const std::string& sessionID, int64_t chunk) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  {
    SessionName s = currentSession(tool);
    if (!s.running || s.name != sessionID) return;
  }
  if (auto game = gameScreenshot(tool)) {
    announceGame(tool, std::move(*game), chunk, "auto");
    return;
  }
  auto caps = captureAllWindows();
  if (!caps) {
    core::sayErr("[auto-screenshot] capture failed: " + caps.error());
    return;
  }
  if (caps->empty()) return;
  auto dir = autoScreenshotDir(tool.store, sessionID);
  const std::string time = timePart();
  const bool s3 = saveToS3(tool);
  size_t written = 0;
  for (size_t i = 0; i < caps->size(); ++i) {
    const WindowCapture& c = (*caps)[i];
    const std::string name = autoFileName(time, i, chunk, c.Title);
    auto path = writeInto(dir, name, c.PNG);
    if (!path) continue;
    ++written;
    const std::string s3url = uploadIfOn(tool, s3, sessionID, name, c.PNG);
    Json rec =
        autoRecord({*path, s3url, c.Title, "auto", c.X, c.Y, c.W, c.H, static_cast<int64_t>(c.PNG.size()), chunk});
    core::broadcast(tool, "screenshot", core::toJSON(rec));
  }
  if (written > 0)
    core::sayOut(strf("  [auto-screenshot] chunk %lld: %zu windows captured", static_cast<long long>(chunk), written));
}

void registerScreenshotRoutes(core::Router& router, core::Tool& tool) {
  router.add("/screenshots", [&tool](core::Request& r) { handlePaste(tool, r); }, {.maxBody = kPasteBodyLimit});
  router.add("/screenshots/single", [&tool](core::Request& r) { handleSingle(tool, r); });
  router.add("/screenshots/multi", [&tool](core::Request& r) { handleMulti(tool, r); });
  router.add("/screenshots/describe", [&tool](core::Request& r) { handleDescribe(tool, r); });
}

void registerCaptureRoutes(core::Router& router, core::Tool& tool) {
  registerScreenshotRoutes(router, tool);
  registerFileRoutes(router, tool);
  registerShareRoutes(router, tool);
}

}  // namespace capture
