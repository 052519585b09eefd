// Screenshot files and records: where the files live, their names, their
// local and bucket addresses, the record announced for each one, and the
// routes that serve them back and keep the folder setting.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/screenshot_files.h"
#include "core/server.h"
#include "core/tool.h"

namespace capture {

// The session, folders and files of a screenshot are filed as core files them.
using core::kNoSession;
using core::SessionName;
using core::currentSession;
using core::screenshotDir;
using core::autoScreenshotDir;
using core::makeFolder;
using core::localFileURL;
using core::writeShot;
using core::nowTimestamp;

bool saveToS3(core::Tool& tool);

// Window title to file-name part; "untitled" when nothing is left.
std::string sanitizeFilename(std::string_view title);
// The sanitised title cut to at most 40 bytes, between characters.
std::string titlePart(std::string_view title);
// Local time of day as six digits, "142307".
std::string timePart();

std::string singleFileName(const std::string& time, const std::string& title, int64_t chunk);
std::string fullFileName(const std::string& time, int64_t chunk);
std::string multiFileName(const std::string& time, size_t index, const std::string& title);
std::string autoFileName(const std::string& time, size_t index, int64_t chunk, const std::string& title);
std::string pastedFileName(const std::string& time, int64_t chunk);
std::string describedFileName(const std::string& time, const std::string& title, int64_t chunk);

// Query escaping: core's (letters, digits and "-_.~" stay, space is "+", other bytes %XX).
using core::queryEscape;
// Starts the upload of a screenshot file on a task of its own (not awaited).
void startUpload(const core::Tool& tool, const std::string& session, const std::string& fileName,
                 const std::string& bytes);

// A screenshot record of a window picture (one window, all windows, automatic).
struct WindowShot {
  std::string path, s3url, title, note;
  int x = 0, y = 0, w = 0, h = 0;
  int64_t size = 0, chunk = 0;
};
core::Json singleRecord(const WindowShot& s);  // with "ok": true
core::Json multiRecord(const WindowShot& s);
core::Json autoRecord(const WindowShot& s);    // with "auto": true
core::Json fullRecord(const std::string& path, const std::string& s3url, int64_t size, int64_t chunk);
core::Json pastedRecord(const std::string& path, const std::string& s3url, int64_t chunk, const std::string& note,
                        const std::string& session);

// "/screenshots/latest", "/screenshots/file", "/screenshots/browse-path".
void registerFileRoutes(core::Router& router, core::Tool& tool);

}  // namespace capture
