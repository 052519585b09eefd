/*
 * Serves the workstation's chat, meeting and call-room endpoints by passing each request on to the
 * hub with the user's token and sending the hub's reply back as it arrives. Handlers check the
 * method (and, for changes, the token), build a hub request with hubRequest, and may attach a
 * body; send and presence bodies first get the workstation's user and machine written in. Most
 * replies go through relay, which sets a deadline, waits for the hub's status and streams the
 * body. The event stream and the unread count have their own paths. startUnreadPoller starts a
 * detached thread that polls the unread count forever and stores it in tool.chatUnread under
 * tool.settingsMu, and each call starts another such thread.
 */
#include "relay/routes.h"

#include <charconv>
#include <thread>

#include "core/hub.h"
#include "core/hub_stream.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/system.h"

namespace relay {

using namespace std::chrono_literals;
using core::hubTimeout;
using core::queryEscape;
using core::startHubCall;
using core::streamReply;
using core::waitAnswer;

namespace {

// The whole exchange of a plain relay, from connecting to the last byte.
constexpr std::chrono::milliseconds kRelayTimeout = 10s;
// One poll of the unread count.
constexpr std::chrono::milliseconds kPollTimeout = 5s;
// A buffered reply of the hub that only a count is read from.
constexpr size_t kUnreadReplyLimit = 1u << 20;

// Hubs sends the client the hub's own status code; Always200 answers 200 whatever the hub said,
// though the body is still the hub's.
enum class Status { Hubs, Always200 };

// The token is read from the tool when the request is built; no deadline is set here, so each
// caller sets timeoutMs itself or leaves it to relay.
platform::HttpRequest hubRequest(const core::Tool& tool, const std::string& method, const std::string& path) {
  platform::HttpRequest req;
  req.method = method;
  req.url = core::hubURL(path);
  req.headers.emplace_back("Authorization", core::tokenAuth(tool.token()));
  return req;
}

// Each call adds one more Content-Type header, so it is called only once per request.
void withBody(platform::HttpRequest& req, std::string body) {
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
}

// Sends the request and answers with the hub's body as it arrives, or
// {"error": "upstream: ..."} when the hub cannot be had.
void relay(core::Request& r, platform::HttpRequest req, Status status = Status::Hubs) {
  // The deadline covers the whole exchange, passed through hubTimeout before it is set.
  req.timeoutMs = static_cast<long>(hubTimeout(kRelayTimeout).count());
  auto call = startHubCall(std::move(req));
  auto answer = waitAnswer(r, *call);
  // With no status from the hub, the client gets an error object carrying the upstream reason
  // instead of a relayed reply.
  if (!answer) {
    core::writeJSON(r, core::errorJSON("upstream: " + answer.error()));
    return;
  }
  // For example, a hub 404 on a channel request reaches the client as 200 with the hub's 404 body
  // under Always200, and as 404 under Hubs.
  streamReply(r, call, status == Status::Hubs ? *answer : 200, "application/json");
}

// The request's JSON object with "user" and "machine" set to this
// workstation's, encoded again; nullopt when the body is not a JSON object.
std::optional<std::string> stampedBody(const core::Tool& tool, const std::string& body) {
  auto v = core::parseJSON(body);
  // Arrays, numbers and other non-object JSON are refused like text that does not parse.
  if (!v || !v->is_object()) return std::nullopt;
  (*v)["user"] = tool.user;
  (*v)["machine"] = tool.machine;
  // Any "user" or "machine" the client sent is overwritten, so {"text":"hi","user":"x"} leaves as
  // {"machine":…,"text":"hi","user":tool.user}, with keys sorted.
  return core::toJSON(core::sortedKeys(*v));
}

// On a bad body this answers 400 itself, so callers only return when it gives false.
bool stampBody(const core::Tool& tool, core::Request& r, platform::HttpRequest& req) {
  auto body = stampedBody(tool, r.body());
  if (!body) {
    core::httpError(r, 400, "invalid JSON");
    return false;
  }
  withBody(req, std::move(*body));
  return true;
}

// The "?space=" part is always present, even for an empty space, which lets chatMessages append
// "&limit=" without checking for a "?".
std::string spaceQuery(core::Request& r) { return "?space=" + queryEscape(r.query("space")); }

void chatSpaces(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET"}, "GET only")) return;
  relay(r, hubRequest(tool, "GET", "/api/v1/chat"));
}

void chatMessages(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET"}, "GET only")) return;
  std::string path = "/api/v1/chat" + spaceQuery(r);
  if (std::string limit = r.query("limit"); !limit.empty()) path += "&limit=" + queryEscape(limit);
  relay(r, hubRequest(tool, "GET", path));
}

void chatSend(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  auto req = hubRequest(tool, "POST", "/api/v1/chat");
  if (!stampBody(tool, r, req)) return;
  relay(r, std::move(req));
}

void chatRead(core::Tool& tool, core::Request& r) {
  if (!core::requirePost(r) || !core::requireToken(tool, r)) return;
  auto req = hubRequest(tool, "POST", "/api/v1/chat/read");
  // The read marker is forwarded unchanged: no JSON check and no user or machine stamping.
  withBody(req, r.body());
  relay(r, std::move(req));
}

void chatChannels(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"POST", "DELETE"}, "POST or DELETE only") || !core::requireToken(tool, r)) return;
  if (r.method() == "POST") {
    auto req = hubRequest(tool, "POST", "/api/v1/chat/channels");
    withBody(req, r.body());
    relay(r, std::move(req), Status::Always200);
  } else {
    // The channel id travels in the query, and an empty or absent id is still sent as "id=".
    relay(r, hubRequest(tool, "DELETE", "/api/v1/chat/channels?id=" + queryEscape(r.query("id"))),
          Status::Always200);
  }
}

// No method or token check; on any hub failure the client gets {"total":0} instead of an error,
// and a hub answer is always sent with status 200.
void chatUnread(core::Tool& tool, core::Request& r) {
  auto req = hubRequest(tool, "GET", "/api/v1/chat/unread?user=" + queryEscape(tool.user));
  req.timeoutMs = static_cast<long>(hubTimeout(kRelayTimeout).count());
  auto call = startHubCall(std::move(req));
  if (!waitAnswer(r, *call)) {
    core::writeJSON(r, core::jsonMap({{"total", 0}}));
    return;
  }
  streamReply(r, call, 200, "application/json");
}

void chatPresence(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET", "POST"}, "GET or POST only")) return;
  if (r.method() == "GET") {
    relay(r, hubRequest(tool, "GET", "/api/v1/chat/presence" + spaceQuery(r)));
    return;
  }
  if (!core::requireToken(tool, r)) return;
  auto req = hubRequest(tool, "POST", "/api/v1/chat/presence");
  if (!stampBody(tool, r, req)) return;
  relay(r, std::move(req));
}

// The hub's event stream for one space, passed on line by line; each event
// goes out as soon as its closing blank line has arrived.
void chatSSE(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET"}, "GET only")) return;
  // eventLines makes the stream pass on whole lines, so each event goes out once its closing blank
  // line has arrived.
  auto call = startHubCall(hubRequest(tool, "GET", "/api/v1/chat/sse" + spaceQuery(r)), {.upload = nullptr, .uploadSize = -1, .eventLines = true});
  auto answer = waitAnswer(r, *call);
  if (!answer) {
    // Unlike relay, a hub that never answers yields a 502 here, since the client is waiting for an
    // event stream and not a JSON object.
    core::httpError(r, 502, "upstream: " + answer.error());
    return;
  }
  // These headers are set before streamReply so they go out with the 200 status.
  r.res.set_header("Cache-Control", "no-cache");
  r.res.set_header("Connection", "keep-alive");
  // EndReply: if the hub fails mid-stream, the client's stream is ended.
  streamReply(r, call, 200, "text/event-stream", core::OnHubFailure::EndReply);
}

void meetingActive(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET"}, "GET only")) return;
  relay(r, hubRequest(tool, "GET", "/api/v1/meeting/active"));
}

void meetingLive(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET"}, "GET only")) return;
  std::string id = r.query("session_id");
  if (id.empty()) {
    core::writeJSON(r, core::errorJSON("session_id required"));
    return;
  }
  relay(r, hubRequest(tool, "GET", "/api/v1/meeting/live?session_id=" + queryEscape(id)));
}

void callRooms(core::Tool& tool, core::Request& r) {
  if (!core::allowMethods(r, {"GET", "POST", "DELETE"}, "method not allowed")) return;
  std::string room = r.query("room");
  if (r.method() == "GET") {
    // A GET without a room asks the hub for the list with no query at all.
    relay(r, hubRequest(tool, "GET", "/api/call/rooms" + (room.empty() ? "" : "?room=" + queryEscape(room))));
    return;
  }
  if (!core::requireToken(tool, r)) return;
  // POST and DELETE reach the hub with the client's own method, and both room and peerId are sent
  // even when empty.
  relay(r, hubRequest(tool, r.method(),
                      "/api/call/rooms?room=" + queryEscape(room) + "&peerId=" + queryEscape(r.query("peerId"))));
}

// Only a whole positive decimal number counts: "2500" gives 2500, while "", "-5", "0" or "100ms"
// give 0, which callers take as unset.
long long envMillis(const char* name) {
  std::string v = platform::getEnv(name);
  long long ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  return ec == std::errc() && p == v.data() + v.size() && ms > 0 ? ms : 0;
}

}  // namespace

void registerRelayRoutes(core::Router& router, core::Tool& tool) {
  // The handlers hold a pointer to this one Tool, so the tool must outlive the router.
  core::Tool* t = &tool;
  auto route = [&router, t](const char* path, void (*h)(core::Tool&, core::Request&)) {
    router.add(path, [t, h](core::Request& r) { h(*t, r); });
  };
  route("/chat/spaces", chatSpaces);
  route("/chat/messages", chatMessages);
  route("/chat/send", chatSend);
  route("/chat/sse", chatSSE);
  route("/chat/read", chatRead);
  route("/chat/channels", chatChannels);
  route("/chat/unread", chatUnread);
  route("/chat/presence", chatPresence);
  route("/meeting/active", meetingActive);
  route("/meeting/live", meetingLive);
  route("/call/rooms", callRooms);
}

// The unsigned case comes first: a count above INT64_MAX gives 0, negative integers pass through,
// and a fractional number, a string, a missing key or a non-object body gives 0.
int64_t unreadTotal(const std::string& body) {
  auto v = core::parseJSON(body);
  if (!v || !v->is_object() || !v->contains("total")) return 0;
  const auto& total = (*v)["total"];
  if (total.is_number_unsigned()) {
    auto u = total.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (total.is_number_integer()) return total.get<int64_t>();
  return 0;
}

std::chrono::milliseconds unreadPollPeriod() {
  // Static: the environment is read on the first call only, so later changes to the variable have
  // no effect.
  static const long long ms = envMillis("MORVA_UNREAD_PERIOD_MS");
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(15s);
}

void startUnreadPoller(core::Tool& tool) {
  // The thread holds tool by reference and is detached, so the tool must live as long as the
  // process.
  std::thread([&tool] {
    for (;;) {
      // Sleeping first means the first poll comes one full period after start.
      std::this_thread::sleep_for(unreadPollPeriod());
      std::string token = tool.token();
      // Without a token the round is skipped and no request is made.
      if (token.empty()) continue;
      platform::HttpRequest req;
      req.url = core::hubURL("/api/v1/chat/unread?user=" + queryEscape(tool.user));
      req.headers.emplace_back("Authorization", core::tokenAuth(token));
      req.timeoutMs = static_cast<long>(hubTimeout(kPollTimeout).count());
      // Only a count is read, so the buffered reply is capped at kUnreadReplyLimit bytes.
      req.maxBodyBytes = kUnreadReplyLimit;
      auto res = platform::httpDo(req);
      // A failed request keeps the previous count, but a reply that arrives without a usable
      // "total" (including a hub error body) sets it to 0.
      if (!res) continue;
      int64_t total = unreadTotal(res->body);
      // The count is written under settingsMu, the same lock other readers of the tool's settings
      // take.
      std::lock_guard lock(tool.settingsMu);
      tool.chatUnread = total;
    }
  }).detach();
}

}  // namespace relay
