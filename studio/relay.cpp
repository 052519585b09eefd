#include "studio/relay.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/hub.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
#include "studio/escape.h"
#include "studio/repos.h"

namespace studio {

using core::Json;

namespace {

// Lines queued between the hub's reader and the local client's writer before
// the reader waits: enough to keep both busy, small enough that a client that
// stops reading holds the hub back instead of filling memory.
constexpr size_t kQueuedLineBytes = 256u << 10;

// Deadlines of the hub and git server calls made for one request.
constexpr long kAgentNameTimeoutMs = 30'000;
constexpr long kRemoteFileTimeoutMs = 60'000;

// How often a stream waiting for the hub checks that its client is still there.
constexpr std::chrono::milliseconds kClientCheckInterval{500};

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
  if (sourceTag) req.headers.emplace_back("X-Morva-Source", "morva-ide");
  req.body = r.body();
  req.timeoutMs = timeoutMs;
  req.keepGoing = [&r] { return r.clientConnected(); };
  return req;
}

// Copies a buffered hub reply: its status, its body and, when asked, its
// content type (empty when it sent none).
void passThrough(core::Request& r, const platform::HttpResponse& res, const std::string& contentType) {
  r.res.status = res.status;
  r.res.set_content(res.body, contentType);
}

// The hand-over of a streamed hub reply from the task that reads the hub to
// the connection that writes to the local client, one line at a time.
struct LinePipe {
  std::mutex mu;
  std::condition_variable cv;
  bool gotHeaders = false;
  int status = 0;
  std::deque<std::string> lines;
  size_t queuedBytes = 0;
  bool done = false;        // nothing more will be queued
  bool clientGone = false;  // the local client's reply has ended
  std::string error;        // a failure before any header came

  // Queues one line; waits while too much is queued. False when the client is gone.
  bool put(std::string line) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queuedBytes < kQueuedLineBytes || clientGone; });
    if (clientGone) return false;
    queuedBytes += line.size();
    lines.push_back(std::move(line));
    cv.notify_all();
    return true;
  }
};

// Reads the hub's reply as lines: a line ends at a line feed, a carriage
// return before it is dropped, and each is queued with a single line feed.
// A line longer than the limit ends the relay.
void readHubLines(const std::shared_ptr<LinePipe>& pipe, platform::HttpRequest req) {
  std::string pending;
  bool overflow = false;
  req.onHeaders = [pipe](int status, const platform::HttpHeaders&) {
    std::lock_guard lock(pipe->mu);
    pipe->gotHeaders = true;
    pipe->status = status;
    pipe->cv.notify_all();
  };
  auto emit = [&pipe](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line += '\n';
    bool ok = pipe->put(std::move(line));
    line.clear();
    return ok;
  };
  req.onData = [&](const char* data, size_t n) {
    for (size_t i = 0; i < n;) {
      const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
      size_t end = nl ? static_cast<size_t>(nl - data) : n;
      pending.append(data + i, end - i);
      if (pending.size() + 1 > kRelayLineLimit) {
        overflow = true;
        return false;
      }
      if (!nl) break;
      if (!emit(pending)) return false;
      i = end + 1;
    }
    return true;
  };
  auto res = platform::httpDo(req);
  if (res && !overflow && !pending.empty()) emit(pending);  // a last line without its line feed
  std::lock_guard lock(pipe->mu);
  if (!res && !pipe->gotHeaders) pipe->error = res.error();
  if (res && !pipe->gotHeaders) {
    pipe->gotHeaders = true;
    pipe->status = res->status;
  }
  pipe->done = true;
  pipe->cv.notify_all();
}

void streamChat(core::Request& r, platform::HttpRequest req) {
  auto pipe = std::make_shared<LinePipe>();
  // The hub is read on its own task so that the local reply can start with
  // the hub's status; the pipe outlives whichever side ends first. That task
  // learns of the client's leaving through the pipe (the connection is this
  // thread's to look at).
  req.keepGoing = [pipe] {
    std::lock_guard lock(pipe->mu);
    return !pipe->clientGone;
  };
  std::thread([pipe, req = std::move(req)]() mutable { readHubLines(pipe, std::move(req)); }).detach();
  {
    std::unique_lock lock(pipe->mu);
    // A client that leaves before the hub answers cuts the hub off too.
    while (!pipe->cv.wait_for(lock, kClientCheckInterval, [&] { return pipe->gotHeaders || pipe->done; })) {
      lock.unlock();
      bool here = r.clientConnected();
      lock.lock();
      if (!here) {
        pipe->clientGone = true;
        pipe->cv.notify_all();
        return;
      }
    }
    if (!pipe->gotHeaders) {
      core::writeJSON(r, messageError(pipe->error));
      return;
    }
    r.res.status = pipe->status;
  }
  r.res.set_header("Cache-Control", "no-cache");
  r.res.set_header("Connection", "keep-alive");
  r.res.set_header("X-Accel-Buffering", "no");
  r.res.set_chunked_content_provider(
      "text/event-stream",
      [pipe](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(pipe->mu);
        // A client that goes away while the hub is quiet is noticed here, not
        // only at the next write.
        while (!pipe->cv.wait_for(lock, kClientCheckInterval, [&] { return !pipe->lines.empty() || pipe->done; })) {
          lock.unlock();
          if (!sink.is_writable()) return false;
          lock.lock();
        }
        if (pipe->lines.empty()) {
          lock.unlock();
          sink.done();
          return true;
        }
        std::string line = std::move(pipe->lines.front());
        pipe->lines.pop_front();
        pipe->queuedBytes -= line.size();
        pipe->cv.notify_all();
        lock.unlock();
        // One chunk per line: each goes out to the client at once.
        return sink.write(line.data(), line.size());
      },
      [pipe](bool) {
        // The reply has ended (finished or the client went away): a hub
        // still streaming is cut off instead of being read for nobody.
        std::lock_guard lock(pipe->mu);
        pipe->clientGone = true;
        pipe->cv.notify_all();
      });
}

}  // namespace

void agentChatHandler(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  const std::string token = tool.token();
  if (token.empty()) {
    core::writeJSON(r, messageError("No Gitea token \xE2\x80\x94 set GITEA_TOKEN or add token to "
                                    "%LOCALAPPDATA%/morva-team-tool/config.json"));
    return;
  }
  bool stream = false;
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
  if (!core::requireToken(tool, r)) return;
  const std::string repo = r.query("repo"), path = r.query("path");
  if (repo.empty() || path.empty()) {
    core::writeJSON(r, core::errorJSON("repo and path required"));
    return;
  }
  auto dir = repoFolder(repo);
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
  if (auto text = platform::readFile(*local)) return answer(*text, "local");

  // Each element of the (already checked) path is one escaped segment.
  std::string segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (!segments.empty()) segments += '/';
    segments += pathSegmentEscape(std::string_view(path).substr(start, slash == std::string::npos ? path.npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string token = tool.token();
  platform::HttpRequest req;
  req.url = core::gitURL("/api/v1/repos/morva-ltd/" + pathSegmentEscape(repo) + "/contents/" + segments + "?ref=main");
  if (!token.empty()) req.headers.emplace_back("Authorization", core::tokenAuth(token));
  req.timeoutMs = kRemoteFileTimeoutMs;
  req.keepGoing = [&r] { return r.clientConnected(); };
  auto res = platform::httpDo(req);
  if (!res) {
    core::writeJSON(r, core::errorJSON(res.error()));
    return;
  }
  std::string content, encoding;
  if (auto v = core::parseJSON(res->body); v && v->is_object()) {
    content = core::jsonString(*v, "content");
    encoding = core::jsonString(*v, "encoding");
  }
  if (encoding == "base64") {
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
