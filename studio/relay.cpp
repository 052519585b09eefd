/*
 * Forwards studio requests to the hub's chat, image and agent-name endpoints and serves repository
 * files from the local checkout or, failing that, from the git server. hubPost builds a POST that
 * carries the client's body and the hub token and stops when the client disconnects. Chat is
 * buffered through httpDo and passThrough, or streamed line by line by streamChat when the body
 * asks for "stream": true. remoteFileHandler checks repo and path with the repos helpers first,
 * reads the local file if it can, and otherwise decodes the git server's base64 content up to
 * kRemoteFileLimit.
 */
#include "studio/relay.h"

#include "core/hub.h"
#include "core/hub_stream.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
#include "studio/escape.h"
#include "studio/repos.h"

namespace studio {

using core::Json;

namespace {

// Deadlines of the hub and git server calls made for one request.
constexpr long kAgentNameTimeoutMs = 30'000;
constexpr long kRemoteFileTimeoutMs = 60'000;

// The {"error":{"message":…}} shape used by the chat and image relays; agent name uses core's
// errorJSON shape instead.
Json messageError(const std::string& message) { return Json{{"error", Json{{"message", message}}}}; }

// The hub request that relays the local request `r`'s body; it is abandoned
// when r's client leaves.
platform::HttpRequest hubPost(core::Request& r, const std::string& path, const std::string& token, bool sourceTag,
                              long timeoutMs) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = core::hubURL(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", core::tokenAuth(token));
  // Only the chat and image relays pass true and get the source header; agent name passes false.
  if (sourceTag) req.headers.emplace_back("X-Morva-Source", "morva-ide");
  req.body = r.body();
  req.timeoutMs = timeoutMs;
  // The request stops once the client has disconnected.
  req.keepGoing = [&r] { return r.clientConnected(); };
  return req;
}

// Copies a buffered hub reply: its status, its body and, when asked, its
// content type (empty when it sent none).
void passThrough(core::Request& r, const platform::HttpResponse& res, const std::string& contentType) {
  // The hub's status is copied as is, error statuses included.
  r.res.status = res.status;
  r.res.set_content(res.body, contentType);
}

// The hub's streamed completion passed on line by line, each line as soon as
// it has arrived; a line longer than core's limit ends the relay.
void streamChat(core::Request& r, platform::HttpRequest req) {
  // PerLine flushes each event line to the client as soon as it arrives, not in batches.
  auto call = core::startHubCall(std::move(req), {.eventLines = true, .flush = core::LineFlush::PerLine});
  auto status = core::waitAnswer(r, *call);
  if (!status) {
    // A client that left before the hub answered has cut the hub off and
    // gets no reply.
    if (!call->abandoned) core::writeJSON(r, messageError(status.error()));
    return;
  }
  r.res.set_header("Cache-Control", "no-cache");
  r.res.set_header("Connection", "keep-alive");
  r.res.set_header("X-Accel-Buffering", "no");
  core::streamReply(r, call, *status, "text/event-stream", core::OnHubFailure::EndReply);
}

}  // namespace

void agentChatHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  const std::string token = tool.token();
  // requireToken has passed, but the token read here can still be empty; then the client gets a
  // message error and the hub is not called.
  if (token.empty()) {
    core::writeJSON(r, messageError("No Gitea token \xE2\x80\x94 set GITEA_TOKEN or add token to "
                                    "%LOCALAPPDATA%/morva-team-tool/config.json"));
    return;
  }
  bool stream = false;
  // Only a JSON boolean true streams: "stream":"true", a missing key or a body that is not an
  // object takes the buffered path, and the body goes to the hub unchanged either way.
  if (auto body = core::parseJSON(r.body()); body && body->is_object()) {
    auto it = body->find("stream");
    stream = it != body->end() && it->is_boolean() && it->get<bool>();
  }
  auto req = hubPost(r, "/api/v1/inference/chat/completions", token, true, kInferenceTimeoutMs);
  if (stream) return streamChat(r, std::move(req));
  auto res = platform::httpDo(req);
  if (!res) {
    core::writeJSON(r, messageError(res.error()));
    return;
  }
  passThrough(r, *res, res->header("Content-Type"));
}

void agentNameHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  // No empty-token check here, so an empty token is still sent to the hub.
  auto req = hubPost(r, "/api/v1/agent/name", tool.token(), false, kAgentNameTimeoutMs);
  auto res = platform::httpDo(req);
  if (!res) {
    core::writeJSON(r, core::errorJSON(res.error()));
    return;
  }
  passThrough(r, *res, "application/json");
}

void imageGenerationHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  const std::string token = tool.token();
  if (token.empty()) {
    core::writeJSON(r, messageError("No Gitea token configured"));
    return;
  }
  auto req = hubPost(r, "/api/v1/inference/images/generations", token, true, kInferenceTimeoutMs);
  auto res = platform::httpDo(req);
  if (!res) {
    core::writeJSON(r, messageError(res.error()));
    return;
  }
  passThrough(r, *res, res->header("Content-Type"));
}

void remoteFileHandler(core::Tool& tool, core::Request& r) {
  // No method check: any method reads the file.
  if (!core::requireToken(tool, r)) return;
  const std::string repo = r.query("repo"), path = r.query("path");
  if (repo.empty() || path.empty()) {
    core::writeJSON(r, core::errorJSON("repo and path required"));
    return;
  }
  auto dir = repoFolder(repo);
  // refuse answers 400 with the reason, such as an invalid repo name or a path that leaves the
  // repo folder.
  if (!dir) return refuse(r, dir.error());
  auto local = repoPath(*dir, path);
  if (!local) return refuse(r, local.error());

  auto answer = [&](const std::string& content, const char* source) {
    core::writeJSON(r, core::jsonMap({{"content", content},
                                      {"language", languageOf(path)},
                                      {"path", path},
                                      {"repo", repo},
                                      {"source", source}}));
  };
  // A readable local file wins; when the read fails (missing file, for one) the git server is
  // asked instead.
  if (auto text = platform::readFile(*local)) return answer(*text, "local");

  // Each element of the (already checked) path is one escaped segment.
  std::string segments;
  // Each path element is escaped on its own so the slashes between them survive: "src/a b/x.go"
  // becomes "src/a%20b/x.go", and "a//b" keeps an empty segment.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (!segments.empty()) segments += '/';
    segments += pathSegmentEscape(std::string_view(path).substr(start, slash == std::string::npos ? path.npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string token = tool.token();
  platform::HttpRequest req;
  // Always the main branch of the named repo, whose name is escaped as one segment.
  req.url = core::gitURL("/api/v1/repos/morva-ltd/" + pathSegmentEscape(repo) + "/contents/" + segments + "?ref=main");
  // Without a token the git server is asked with no authorization.
  if (!token.empty()) req.headers.emplace_back("Authorization", core::tokenAuth(token));
  req.timeoutMs = kRemoteFileTimeoutMs;
  req.keepGoing = [&r] { return r.clientConnected(); };
  auto res = platform::httpDo(req);
  if (!res) {
    core::writeJSON(r, core::errorJSON(res.error()));
    return;
  }
  std::string content, encoding;
  // A body that is not an object, or lacks the keys, leaves content and encoding empty, so the
  // client gets empty content.
  if (auto v = core::parseJSON(res->body); v && v->is_object()) {
    content = core::jsonString(*v, "content");
    encoding = core::jsonString(*v, "encoding");
  }
  // Any other encoding sends the content field as it came.
  if (encoding == "base64") {
    // Decoding stops at kRemoteFileLimit bytes, so a larger file comes back cut short rather than
    // refused.
    auto decoded = decodeBase64(content, kRemoteFileLimit);
    if (!decoded) {
      core::writeJSON(r, core::errorJSON(decoded.error()));
      return;
    }
    content = std::move(*decoded);
  }
  answer(content, "gitea");
}

}  // namespace studio
