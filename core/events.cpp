/*
 * Sends named server-sent events to every open page. broadcast formats an event once and offers it
 * to each registered client queue. sseHandler registers a queue, replays the live transcripts,
 * then streams from that queue with pings during silence. The list of queues is shared with every
 * stream and every broadcast, so all changes to it happen under tool.sseMu. A stream's release
 * callback removes its queue and closes it, which frees a slot under kMaxEventStreams.
 */
#include "core/events.h"

#include <atomic>
#include <chrono>

#include "core/text.h"

namespace core {

using namespace std::chrono_literals;

namespace {
// The ping interval in milliseconds, 30000 until setEventPingInterval changes it. It is atomic
// because every stream's provider reads it while it may be set.
std::atomic<long long> gPingMs{30000};
}

void setEventPingInterval(std::chrono::milliseconds interval) { gPingMs = interval.count(); }

std::string formatEvent(const std::string& name, const std::string& data) {
  std::string msg;
  msg.reserve(name.size() + data.size() + 16);
  msg += "event: ";
  msg += name;
  msg += "\ndata: ";
  msg += data;
  msg += "\n\n";
  return msg;
}

void broadcast(Tool& tool, const std::string& name, const std::string& data) {
  // The message is built once and shared, so every client queue holds the same bytes. tryPut never
  // waits: one full queue drops only its own copy.
  const EventMessage msg = std::make_shared<const std::string>(formatEvent(name, data));
  std::lock_guard lock(tool.sseMu);
  for (auto& q : tool.sseClients) q->tryPut(msg);
}

void sseHandler(Tool& tool, Request& r) {
  auto queue = std::make_shared<EventQueue>();
  {
    std::lock_guard lock(tool.sseMu);
    // The count is checked and the queue added under the same lock. Two pages opening at once
    // therefore cannot both take the last slot.
    if (tool.sseClients.size() >= kMaxEventStreams) {
      httpError(r, 503, strf("too many event streams open (%zu): close other pages of this program and reload",
                             kMaxEventStreams));
      return;
    }
    tool.sseClients.push_back(queue);
  }
  r.res.status = 200;
  r.res.set_header("Cache-Control", "no-cache");
  r.res.set_header("Connection", "keep-alive");
  // Registered before the replay is taken: an event published meanwhile waits
  // in the queue and follows the replay.
  std::string replay;
  // A transcript whose State is "final" replays as "refined"; any other state replays as "draft".
  for (const auto& t : tool.recording.liveTranscripts())
    replay += formatEvent(t.State == "final" ? "refined" : "draft", toJSON(toJson(t)));

  struct StreamState {
    std::string pending;
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
  };
  auto st = std::make_shared<StreamState>();
  st->pending = std::move(replay);

  r.res.set_chunked_content_provider(
      "text/event-stream",
      [queue, st](size_t, httplib::DataSink& sink) {
        if (!st->pending.empty()) {
          std::string out = std::move(st->pending);
          st->pending.clear();
          st->lastWrite = std::chrono::steady_clock::now();
          return sink.write(out.data(), out.size());
        }
        // Wait in short slices so that a client that went away is noticed
        // soon even while nothing is published.
        for (;;) {
          EventMessage msg;
          // The wait is one second at most, or shorter when the ping interval is shorter. For
          // example, at the default 30000 ms each slice is 1 s and a ping is due after 30 silent
          // slices; at 300 ms each slice is 300 ms.
          auto slice = std::min<std::chrono::milliseconds>(1s, std::chrono::milliseconds(gPingMs.load()));
          if (queue->waitPop(msg, slice)) {
            st->lastWrite = std::chrono::steady_clock::now();
            return sink.write(msg->data(), msg->size());
          }
          // A false return ends the stream. The release callback then takes the queue out of the
          // list.
          if (!sink.is_writable()) return false;
          // lastWrite counts replay, events and pings alike, so a ping goes out only after a full
          // interval with nothing written.
          if (std::chrono::steady_clock::now() - st->lastWrite >= std::chrono::milliseconds(gPingMs.load())) {
            static const std::string ping = "event: ping\ndata: \n\n";
            st->lastWrite = std::chrono::steady_clock::now();
            return sink.write(ping.data(), ping.size());
          }
        }
      },
      [&tool, queue](bool) {
        {
          // Removed before close, so no broadcast can still find this queue once it is closed.
          std::lock_guard lock(tool.sseMu);
          tool.sseClients.remove(queue);
        }
        queue->close();
      });
}

}  // namespace core
