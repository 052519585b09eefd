#include "gamebridge/bridge.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/console.h"
#include "core/events.h"
#include "core/screenshot_files.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace fs = std::filesystem;
using core::Json;
using core::strf;

namespace gamebridge {
namespace {

// Replies of the game are read whole; screenshots travel as files, so no
// reply of the interface needs to be large.
constexpr size_t kMaxReplyBytes = 16u << 20;
// Largest screenshot file taken over from the game.
constexpr uintmax_t kMaxShotBytes = 256u << 20;

std::string gameURL(int port, const std::string& path) { return strf("http://127.0.0.1:%d", port) + path; }

std::expected<GameReply, std::string> request(const std::string& method, int port, const std::string& path,
                                              const std::optional<Json>& body, long timeoutMs) {
  platform::HttpRequest req;
  req.method = method;
  req.url = gameURL(port, path);
  req.timeoutMs = timeoutMs;
  // Caps how much of a reply is read, so whatever listens on the port cannot send a body of
  // unbounded size.
  req.maxBodyBytes = kMaxReplyBytes;
  if (body) {
    req.body = core::toJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = platform::httpDo(req);
  // Only transport failures become error text; any HTTP status, error statuses included, comes
  // back as a reply for the caller to judge.
  if (!res) return std::unexpected(res.error());
  return GameReply{std::move(res->body), res->status};
}

// The reply as any JSON value, or null when it is not JSON.
Json decodeAny(const std::string& body) {
  auto v = core::parseJSON(body);
  // Callers put this under "data", so a reply that is not JSON shows as null instead of failing
  // the action.
  return v ? *v : Json();
}

// Compares the first eight bytes with the PNG file signature; anything shorter never counts as a
// PNG.
bool isPNG(const std::string& bytes) { return bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0; }

std::string argText(const ActionArgs& args, const std::string& key) {
  auto it = args.find(key);
  // A missing key and a value that is not text are both treated as absent, so the caller falls
  // back to its next key.
  if (it == args.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

}  // namespace

// The preferred port comes first only when it lies in the range, and it is not listed twice; a
// preferred value outside the range leaves the plain ascending order.
std::vector<int> portCandidates(int preferred) {
  std::vector<int> out;
  const bool inRange = preferred >= kFirstPort && preferred <= kLastPort;
  if (inRange) out.push_back(preferred);
  for (int p = kFirstPort; p <= kLastPort; ++p)
    if (!inRange || p != preferred) out.push_back(p);
  return out;
}

std::expected<int, std::string> gameAPIPort(int preferred) {
  for (int port : portCandidates(preferred)) {
    // A 400 ms timeout per port keeps a scan over empty ports short; only status 200 counts as
    // found.
    auto res = request("GET", port, "/health", std::nullopt, 400);
    if (res && res->status == 200) return port;
  }
  return std::unexpected(strf("no game API found (ports %d\xE2\x80\x93%d); start: cd ~/morva-ltd/zelto-game && "
                              "./tools/game.sh run",
                              kFirstPort, kLastPort));
}

GameHealth gameAPIHealth(int port) {
  GameHealth h;
  auto res = request("GET", port, "/health", std::nullopt, 2000);
  // An unreachable game or a status other than 200 leaves up false; a 200 reply whose body is not
  // a JSON object still counts as up, just without an object.
  if (!res || res->status != 200) return h;
  h.up = true;
  auto v = core::parseJSON(res->body);
  if (v && v->is_object()) h.object = *v;
  return h;
}

std::expected<GameReply, std::string> gameAPIGet(int port, const std::string& path) {
  return request("GET", port, path, std::nullopt, 30000);
}

std::expected<GameReply, std::string> gameAPIPost(int port, const std::string& path, const std::optional<Json>& body) {
  return request("POST", port, path, body, 30000);
}

std::expected<std::string, std::string> ingestGameScreenshot(core::Tool& tool, const std::string& gamePath) {
  auto fail = [](const std::string& why) { return std::unexpected("ingest screenshot: " + why); };
  // The path comes from whatever answers on the game's port. Only a regular
  // file that is a PNG is taken over, so that the reply cannot make this
  // program copy (and then serve) any other file of the user's.
  std::error_code ec;
  auto st = fs::status(gamePath, ec);
  if (ec) return fail(core::errorText(ec));
  if (!fs::is_regular_file(st)) return fail(gamePath + " is not a regular file");
  // The size is checked before the read, so an oversized file is never loaded; a failed size query
  // gives the same message.
  if (fs::file_size(gamePath, ec) > kMaxShotBytes || ec) return fail(gamePath + " is too large");
  auto bytes = platform::readFile(gamePath);
  if (!bytes) return fail(bytes.error());
  if (!isPNG(*bytes)) return fail(gamePath + " is not a PNG file");
  // The copy goes into the current session's folder under a name made from milliseconds since the
  // epoch, for example game-1741944600000.png.
  core::SessionName s = core::currentSession(tool);
  auto dir = core::screenshotDir(tool.store, s.name);
  if (!dir) return fail(dir.error());
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now().time_since_epoch()).count();
  auto path = core::writeShot(*dir, strf("game-%lld.png", ms), *bytes);
  if (!path) return fail(path.error());
  return *path;
}

std::expected<Json, std::string> captureGameScreenshot(core::Tool& tool, int preferred) {
  auto port = gameAPIPort(preferred);
  if (!port) return std::unexpected(port.error());
  auto res = gameAPIGet(*port, "/screenshot");
  if (!res) return std::unexpected(res.error());
  // The body of a reply other than 200 is appended to the error as it came.
  if (res->status != 200) return std::unexpected(strf("game API /screenshot HTTP %d: ", res->status) + res->body);
  std::string parseError;
  auto v = core::parseJSON(res->body, &parseError);
  if (!v) return std::unexpected("decode game API /screenshot reply: " + parseError);
  if (!v->is_object()) return std::unexpected("decode game API /screenshot reply: " + core::jsonTypeName(*v) +
                                              " is not an object");
  // Each field must be text when present.
  std::string gamePath, err, message, timestamp;
  if (auto ok = core::readStringFields(
          *v, {{"path", &gamePath}, {"error", &err}, {"message", &message}, {"timestamp", &timestamp}});
      !ok)
    return std::unexpected("decode game API /screenshot reply: " + ok.error());
  // An error reported by the game wins over any path in the same reply.
  if (!err.empty()) return std::unexpected(err + ": " + message);
  if (gamePath.empty()) return std::unexpected("empty screenshot path from game API");
  auto copy = ingestGameScreenshot(tool, gamePath);
  if (!copy) return std::unexpected(copy.error());
  // Health is fetched after the copy and is optional: without an object the record simply has no
  // "health" key.
  GameHealth health = gameAPIHealth(*port);

  Json rec = Json::object();
  rec["ok"] = true;
  rec["port"] = *port;
  rec["game_path"] = gamePath;
  rec["path"] = *copy;
  rec["url"] = core::localFileURL(*copy);
  // The game's own timestamp text is kept here; emitGameScreenshot later overwrites it with the
  // announcement time.
  rec["timestamp"] = timestamp;
  rec["source"] = "godot-agent-api";
  if (health.object) rec["health"] = *health.object;
  return rec;
}

Json emitGameScreenshot(core::Tool& tool, Json record, int64_t chunk, const std::string& note) {
  const std::string path = core::jsonString(record, "path");
  // A missing or non-integer port shows as 0 in the title and in the console line.
  const int port = record.contains("port") && record["port"].is_number_integer() ? record["port"].get<int>() : 0;
  int64_t size = 0;
  // The size comes from rereading the copied file; an unreadable file is reported as 0 bytes.
  if (auto bytes = platform::readFile(path)) size = static_cast<int64_t>(bytes->size());
  record["title"] = strf("Godot Game :%d", port);
  record["chunk_id"] = chunk;
  record["note"] = note;
  record["size"] = size;
  record["timestamp"] = core::nowTimestamp();
  // Only the note "auto" marks the shot as automatic; the game shot route passes "game".
  record["auto"] = note == "auto";
  core::broadcast(tool, "screenshot", core::toJSON(record));
  core::sayOut(strf("  [game-screenshot] %s (port %d, %lld bytes, %s)", path.c_str(), port,
                    static_cast<long long>(size), note.c_str()));
  return record;
}

std::expected<Json, std::string> handleGameAction(core::Tool& tool, const std::string& action, int preferred,
                                                  const ActionArgs& args) {
  // The port search runs before the action name is looked at, so with no game answering even an
  // unknown action fails with the search error.
  auto found = gameAPIPort(preferred);
  if (!found) return std::unexpected(found.error());
  const int port = *found;
  const std::string name = core::toLower(core::trim(action));

  auto simpleGet = [&](const std::string& path) -> std::expected<Json, std::string> {
    auto res = gameAPIGet(port, path);
    if (!res) return std::unexpected(res.error());
    return core::jsonMap({{"data", decodeAny(res->body)}, {"ok", res->status == 200}, {"port", port}});
  };
  auto post = [&](const std::string& path, const std::string& key, const std::string& value)
      -> std::expected<Json, std::string> {
    auto res = gameAPIPost(port, path, core::jsonMap({{key, value}}));
    if (!res) return std::unexpected(res.error());
    return core::jsonMap({{"data", decodeAny(res->body)}, {"ok", res->status == 200}, {"port", port}});
  };

  // Screenshots search for the port again inside captureGameScreenshot, with the same preference.
  if (name == "screenshot" || name == "ss") return captureGameScreenshot(tool, preferred);
  if (name == "health") {
    auto res = gameAPIGet(port, "/health");
    if (!res) return std::unexpected(res.error());
    return core::jsonMap(
        {{"data", decodeAny(res->body)}, {"ok", res->status == 200}, {"port", port}, {"raw", res->body}});
  }
  // The action name doubles as the path, so "scene" requests /scene.
  if (name == "state" || name == "ui" || name == "scene") return simpleGet("/" + name);
  if (name == "click") {
    std::string b = argText(args, "button");
    if (b.empty()) b = argText(args, "target");
    if (b.empty()) return std::unexpected("click requires button or target");
    auto r = post("/navigate", "button", b);
    // The argument that was used is added to the reply, and the keys are then put in sorted order.
    if (r) (*r)["button"] = b, *r = core::sortedKeys(*r);
    return r;
  }
  if (name == "input") {
    std::string a = argText(args, "action");
    if (a.empty()) a = argText(args, "input_action");
    if (a.empty()) return std::unexpected("input requires action");
    auto r = post("/input", "action", a);
    if (r) (*r)["action"] = a, *r = core::sortedKeys(*r);
    return r;
  }
  if (name == "cmd" || name == "command") {
    std::string c = argText(args, "command");
    if (c.empty()) return std::unexpected("cmd requires command");
    auto r = post("/command", "command", c);
    if (r) (*r)["command"] = c, *r = core::sortedKeys(*r);
    return r;
  }
  // Probes every port in the range itself with a 300 ms timeout and lists each one that answers
  // 200, so this reports all running games, not just the first one found.
  if (name == "instances" || name == "status") {
    Json list = Json::array();
    for (int p = kFirstPort; p <= kLastPort; ++p) {
      auto res = request("GET", p, "/health", std::nullopt, 300);
      if (!res || res->status != 200) continue;
      auto v = core::parseJSON(res->body);
      list.push_back(core::jsonMap({{"health", v && v->is_object() ? *v : Json()}, {"port", p}}));
    }
    const size_t count = list.size();
    return core::jsonMap({{"count", count}, {"instances", std::move(list)}, {"ok", true}});
  }
  return std::unexpected("unknown game action " + core::goQuote(name) +
                         " (use screenshot, health, state, ui, scene, click, cmd, input, instances)");
}

namespace {

// Leading decimal digits of a query value; 0 when it does not start with one.
int leadingNumber(const std::string& s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Stopping past a million keeps the value small enough for the int cast; "8080x" gives 8080
    // and "abc" gives 0, and a value outside the port range only drops the preference.
    if (v > 1000000) break;  // far outside any port; the value only has to miss the range
  }
  return static_cast<int>(v);
}

void handleGameShot(core::Tool& tool, core::Request& r, bool announce) {
  if (!core::allowMethods(r, {"POST", "GET"}, "POST or GET")) return;
  if (!core::requireToken(tool, r)) return;
  auto rec = captureGameScreenshot(tool, leadingNumber(r.query("port")));
  if (!rec) return core::writeJSON(r, core::jsonMap({{"error", rec.error()}, {"ok", false}}));
  if (!announce) return core::writeJSON(r, *rec);
  // The announced chunk is the current session's chunk count at the time of the request.
  int64_t chunk = core::currentSession(tool).chunks;
  core::writeJSON(r, emitGameScreenshot(tool, std::move(*rec), chunk, "game"));
}

void handleGame(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r)) return;
  if (!core::requireToken(tool, r)) return;
  std::string action, button, command, inputAction;
  int port = 0;
  ActionArgs args;
  // A body that is not a JSON object leaves the action empty, which handleGameAction rejects as an
  // unknown action after its port search.
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) {
    auto text = [&](const char* key, std::string& out) {
      auto it = body->find(key);
      if (it != body->end() && it->is_string()) out = it->get<std::string>();
    };
    text("action", action);
    text("button", button);
    text("command", command);
    text("input_action", inputAction);
    if (auto it = body->find("port"); it != body->end() && it->is_number_integer()) {
      long long p = it->get<long long>();
      // A port that does not fit an int is left at 0 rather than being truncated.
      if (p >= INT32_MIN && p <= INT32_MAX) port = static_cast<int>(p);
    }
    if (!button.empty()) args["button"] = button;
    if (!command.empty()) args["command"] = command;
    // The body's input_action is passed on as the "action" argument that the input action reads
    // first.
    if (!inputAction.empty()) args["action"] = inputAction;
    // Entries of "extra" are copied last, so they override a button, command or action given at
    // the top level.
    if (auto it = body->find("extra"); it != body->end() && it->is_object())
      for (auto& [k, v] : it->items()) args[k] = v;
  }
  auto res = handleGameAction(tool, action, port, args);
  if (!res) return core::writeJSON(r, core::jsonMap({{"error", res.error()}, {"ok", false}}));
  core::writeJSON(r, *res);
}

}  // namespace

void registerGameRoutes(core::Router& router, core::Tool& tool) {
  // The two screenshot routes share one handler: this one also announces the shot, while the
  // second only returns its record.
  router.add("/screenshots/game", [&tool](core::Request& r) { handleGameShot(tool, r, true); });
  router.add("/api/ide/game/screenshot", [&tool](core::Request& r) { handleGameShot(tool, r, false); });
  router.add("/api/ide/game", [&tool](core::Request& r) { handleGame(tool, r); });
}

}  // namespace gamebridge
