#include "capture/files.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/artefacts.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/folder_chooser.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using core::Json;
using core::strf;

namespace capture {

bool saveToS3(core::Tool& tool) {
  std::lock_guard lock(tool.settingsMu);
  return tool.saveToS3;
}

std::string sanitizeFilename(std::string_view title) {
  static const std::regex unsafe(R"([<>:"/\\|?*\x00-\x1f]+)");
  static const std::regex spaces(R"([\s\-_]+)");
  std::string s = std::regex_replace(std::string(title), unsafe, "-");
  s = std::regex_replace(s, spaces, "-");
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "untitled";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

std::string titlePart(std::string_view title) {
  std::string s = sanitizeFilename(title);
  if (s.size() <= 40) return s;
  // Cut at a character boundary so that the name stays valid UTF-8 (the path
  // in the record, the URL and the file on disk then name the same file).
  size_t i = 0;
  while (i < s.size()) {
    size_t len = core::utf8SequenceLength(s, i);
    if (len == 0) len = 1;
    if (i + len > 40) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string timePart() {
  auto lt = platform::localTime(std::time(nullptr));
  return strf("%02d%02d%02d", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

std::string singleFileName(const std::string& time, const std::string& title, int64_t chunk) {
  return strf("%s-single-%s-c%04lld.png", time.c_str(), titlePart(title).c_str(), static_cast<long long>(chunk));
}
std::string fullFileName(const std::string& time, int64_t chunk) {
  return strf("%s-full-c%04lld.png", time.c_str(), static_cast<long long>(chunk));
}
std::string multiFileName(const std::string& time, size_t index, const std::string& title) {
  return strf("%s-multi-%02zu-%s.png", time.c_str(), index, titlePart(title).c_str());
}
std::string autoFileName(const std::string& time, size_t index, int64_t chunk, const std::string& title) {
  return strf("%s-auto-%02zu-c%04lld-%s.png", time.c_str(), index, static_cast<long long>(chunk),
              titlePart(title).c_str());
}
std::string pastedFileName(const std::string& time, int64_t chunk) {
  return strf("%s-c%04lld.png", time.c_str(), static_cast<long long>(chunk));
}
std::string describedFileName(const std::string& time, const std::string& title, int64_t chunk) {
  return strf("%s-describe-%s-c%04lld.png", time.c_str(), titlePart(title).c_str(), static_cast<long long>(chunk));
}

void startUpload(const core::Tool& tool, const std::string& session, const std::string& fileName,
                 const std::string& bytes) {
  std::thread([machine = tool.machine, session, fileName, bytes] {
    core::uploadToArtefactBucket(machine, session, "screenshots/" + fileName, bytes, "image/png");
  }).detach();
}

namespace {

void windowFields(Json& j, const WindowShot& s) {
  j["path"] = s.path;
  j["url"] = localFileURL(s.path);
  j["s3_url"] = s.s3url;
  j["title"] = s.title;
  j["x"] = s.x;
  j["y"] = s.y;
  j["w"] = s.w;
  j["h"] = s.h;
  j["size"] = s.size;
  j["chunk_id"] = s.chunk;
  j["timestamp"] = nowTimestamp();
  j["note"] = s.note;
}

}  // namespace

Json singleRecord(const WindowShot& s) {
  Json j = Json::object();
  j["ok"] = true;
  windowFields(j, s);
  return j;
}

Json multiRecord(const WindowShot& s) {
  Json j = Json::object();
  windowFields(j, s);
  return j;
}

Json autoRecord(const WindowShot& s) {
  Json j = Json::object();
  windowFields(j, s);
  j["auto"] = true;
  return j;
}

Json fullRecord(const std::string& path, const std::string& s3url, int64_t size, int64_t chunk) {
  Json j = Json::object();
  j["ok"] = true;
  j["path"] = path;
  j["url"] = localFileURL(path);
  j["s3_url"] = s3url;
  j["title"] = "Full Desktop";
  j["size"] = size;
  j["chunk_id"] = chunk;
  j["timestamp"] = nowTimestamp();
  j["note"] = "full";
  return j;
}

Json pastedRecord(const std::string& path, const std::string& s3url, int64_t chunk, const std::string& note,
                  const std::string& session) {
  Json j = Json::object();
  j["path"] = path;
  j["url"] = localFileURL(path);
  j["s3_url"] = s3url;
  j["chunk_id"] = chunk;
  j["timestamp"] = nowTimestamp();
  j["note"] = note;
  j["session_id"] = session;
  return j;
}

namespace {

void handleLatest(core::Tool& tool, core::Request& r) {
  SessionName s = currentSession(tool);
  if (!s.running) return core::httpError(r, 404, "no active session");
  auto dir = screenshotDir(tool.store, s.name);
  std::vector<std::string> names;
  if (dir) {
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
  }
  if (names.empty()) return core::httpError(r, 404, "no screenshots yet");
  std::sort(names.begin(), names.end());
  const std::string want = core::toLower(r.query("window"));
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    if (!core::endsWith(name, ".png")) continue;
    if (!want.empty() && core::toLower(name).find(want) == std::string::npos) continue;
    auto bytes = platform::readFile((fs::path(*dir) / name).string());
    if (!bytes) continue;
    r.res.status = 200;
    r.res.set_header("X-Screenshot-Name", name);
    r.res.set_header("X-Session-ID", s.name);
    r.res.set_header("Cache-Control", "no-cache");
    r.res.set_content(std::move(*bytes), "image/png");
    return;
  }
  core::httpError(r, 404, "no matching screenshots");
}

// True for a picture file in one of the store's picture folders: a session's
// screenshot folder (chunks/SESSION/screenshots) or the pasted images
// (paste). Nothing else in the store (session records, audio, settings) is
// served, with or without a token.
bool isPictureFolderFile(const std::string& store, const std::string& path) {
  std::error_code ec;
  const fs::path rel = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(store, ec));
  if (ec) return false;
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  const bool inScreenshots = parts.size() == 4 && parts[0] == "chunks" && parts[2] == "screenshots";
  const bool inPaste = parts.size() == 2 && parts[0] == "paste";
  if (!inScreenshots && !inPaste) return false;
  const std::string ext = core::toLower(rel.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

void handleFile(core::Tool& tool, core::Request& r) {
  const std::string path = r.query("path");
  // Only files inside the store, compared by whole components after symbolic
  // links are resolved: a sibling folder whose name merely extends the
  // store's name, or a link out of it, is refused.
  if (path.empty() || path.find('\0') != std::string::npos || !core::resolvesInside(tool.store, path, true) ||
      !isPictureFolderFile(tool.store, path))
    return core::httpError(r, 403, "forbidden");
  r.res.set_header("Cache-Control", "max-age=3600");
  if (!core::sendFile(r, path, "image/png")) {
    r.res.headers.erase("Cache-Control");
    return core::httpError(r, 404, "not found");
  }
}

void handleBrowsePath(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET", "POST"}, "GET or POST only")) return;
  const std::string config = core::storeConfigFile(tool.store);
  if (r.method() == "GET") {
    std::string path = core::readConfigKey(config, "screenshotPath");
    return core::writeJSON(r, core::jsonMap({{"configured", !path.empty()}, {"path", path}}));
  }
  if (!core::requireToken(tool, r)) return;
  auto chosen = platform::chooseFolder("Select where to save screenshots");
  if (!chosen) return core::writeJSON(r, core::errorJSON("cancelled"));
  std::string folder = core::trim(*chosen);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return core::writeJSON(r, core::errorJSON("no path selected"));
  if (auto saved = core::setConfigKey(config, "screenshotPath", folder, 0644); !saved)
    return core::writeJSON(r, core::errorJSON("failed to save: " + saved.error()));
  core::writeJSON(r, core::jsonMap({{"configured", true}, {"path", folder}}));
}

}  // namespace

void registerFileRoutes(core::Router& router, core::Tool& tool) {
  router.add("/screenshots/latest", [&tool](core::Request& r) { handleLatest(tool, r); });
  router.add("/screenshots/file", [&tool](core::Request& r) { handleFile(tool, r); });
  router.add("/screenshots/browse-path", [&tool](core::Request& r) { handleBrowsePath(tool, r); });
}

}  // namespace capture
