#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/server.h"
#include "core/status.h"
#include "tests/support/local_server.h"

using namespace std::chrono_literals;

namespace {

// Reads an event stream in the background and keeps what arrived.
struct StreamReader {
  StreamReader(int port, const std::string& path) : client("127.0.0.1", port) {
    thread = std::thread([this, path] {
      client.set_read_timeout(60, 0);
      client.Get(path.c_str(), [this](const char* data, size_t n) {
        std::lock_guard lock(mu);
        text.append(data, n);
        return true;
      });
    });
  }
  ~StreamReader() {
    client.stop();  // closes the connection, as a page that goes away does
    thread.join();
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
  httplib::Client client;
  std::mutex mu;
  std::string text;
  std::thread thread;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::registerCoreRoutes(router, tool, "page");
    server = std::make_unique<testsupport::LocalServer>(router);
    port = server->port;
  }
  size_t clients() {
    std::lock_guard lock(tool.sseMu);
    return tool.sseClients.size();
  }
  bool waitClients(size_t n) {
    for (int i = 0; i < 500 && clients() != n; ++i) std::this_thread::sleep_for(10ms);
    return clients() == n;
  }

  core::Tool tool;
  core::Router router;
  std::unique_ptr<testsupport::LocalServer> server;
  int port = 0;
};

core::Transcript transcript(int chunk, const std::string& state, const std::string& text) {
  core::Transcript t;
  t.ID = chunk;
  t.ChunkID = chunk;
  t.Engine = "elevenlabs";
  (state == "final" ? t.Final : t.Draft) = text;
  t.State = state;
  t.SessionID = "s-1";
  return t;
}

}  // namespace

TEST_F(EventsTest, NewClientGetsTheLiveTranscriptsFirstThenEvents) {
  tool.recording.begin("s-1", "working", core::Clock::now(), std::chrono::steady_clock::now(),
                       std::make_shared<core::CancelToken>());
  for (const auto& t : {transcript(1, "final", "one"), transcript(2, "interim", "two")}) tool.recording.addTranscript(t);
  const auto live = tool.recording.liveTranscripts();
  StreamReader reader(port, "/events?token=x");
  ASSERT_TRUE(waitClients(1));
  core::broadcast(tool, "session_start", R"({"session_id":"s-1","category":"working"})");
  ASSERT_TRUE(reader.waitFor("session_start"));
  std::string want = "event: refined\ndata: " + core::toJSON(core::toJson(live[0])) + "\n\n" +
                     "event: draft\ndata: " + core::toJSON(core::toJson(live[1])) + "\n\n" +
                     "event: session_start\ndata: {\"session_id\":\"s-1\",\"category\":\"working\"}\n\n";
  EXPECT_EQ(reader.get(), want);
}

TEST_F(EventsTest, ClientThatLeavesIsRemovedFromTheList) {
  {
    StreamReader reader(port, "/events");
    ASSERT_TRUE(waitClients(1));
  }
  // The stream notices the closed connection within a second or so.
  EXPECT_TRUE(waitClients(0));
  core::broadcast(tool, "draft", "{}");  // no client: returns at once
}

// Event streams have a cap of their own, well below the connection cap, so
// that pages left open cannot take every slot: beyond it a stream is refused
// with a reason, "/health" still answers, and a closed stream frees its place.
TEST_F(EventsTest, StreamsBeyondTheirCapAreRefusedAndHealthStillAnswers) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (size_t i = 0; i < core::kMaxEventStreams; ++i)
    readers.push_back(std::make_unique<StreamReader>(port, "/events"));
  ASSERT_TRUE(waitClients(core::kMaxEventStreams));

  httplib::Client c("127.0.0.1", port);
  auto refused = c.Get("/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many event streams open (128): close other pages of this program and reload\n");
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  readers.pop_back();
  ASSERT_TRUE(waitClients(core::kMaxEventStreams - 1));
  readers.push_back(std::make_unique<StreamReader>(port, "/events"));
  EXPECT_TRUE(waitClients(core::kMaxEventStreams));
}

TEST_F(EventsTest, SlowClientLosesEventsWithoutStallingOthers) {
  // A client that never reads: after its socket buffers fill, its queue holds
  // at most 32 events and the rest are dropped for it alone.
  httplib::Client stalled("127.0.0.1", port);
  std::atomic<bool> release{false};
  std::thread stalledThread([&] {
    stalled.set_read_timeout(60, 0);
    stalled.Get("/events", [&](const char*, size_t) {
      while (!release) std::this_thread::sleep_for(10ms);  // stops reading
      return false;
    });
  });
  ASSERT_TRUE(waitClients(1));
  StreamReader fast(port, "/events");
  ASSERT_TRUE(waitClients(2));

  // Publish in bursts smaller than a queue, letting the reading client catch
  // up between bursts; the stalled one falls behind for good.
  const std::string payload(64 * 1024, 'x');
  for (int i = 0; i < 400; ++i) {
    core::broadcast(tool, "draft", "{\"n\":" + std::to_string(i) + ",\"p\":\"" + payload + "\"}");
    if (i % 16 == 15) {
      ASSERT_TRUE(fast.waitFor("{\"n\":" + std::to_string(i) + ","));
    }
  }
  // Every broadcast returned although one client reads nothing: its queue is full.
  size_t fullest = 0;
  {
    std::lock_guard lock(tool.sseMu);
    for (auto& q : tool.sseClients) fullest = std::max(fullest, q->size());
  }
  EXPECT_EQ(fullest, core::EventQueue::kCapacity);
  EXPECT_TRUE(fast.waitFor("{\"n\":399,", 30s));
  std::string got = fast.get();
  size_t count = 0;
  for (size_t p = got.find("event: draft"); p != std::string::npos; p = got.find("event: draft", p + 1)) ++count;
  EXPECT_EQ(count, 400u) << "the reading client gets every event";
  {
    std::lock_guard lock(tool.sseMu);
    for (auto& q : tool.sseClients) q->close();
  }
  release = true;
  stalled.stop();
  stalledThread.join();
}

TEST_F(EventsTest, IdleClientGetsAPing) {
  core::setEventPingInterval(200ms);
  StreamReader reader(port, "/events");
  EXPECT_TRUE(reader.waitFor("event: ping\ndata: \n\n"));
  EXPECT_EQ(reader.get().rfind("event: ping\ndata: \n\n", 0), 0u) << "nothing came before the ping";
  core::setEventPingInterval(30s);
}

TEST(EventQueue, HoldsAtMostItsCapacityAndNeverBlocks) {
  core::EventQueue q;
  const int cap = static_cast<int>(core::EventQueue::kCapacity);
  for (int i = 0; i < cap + 8; ++i) EXPECT_EQ(q.tryPut(std::to_string(i)), i < cap) << i;
  std::string out;
  ASSERT_TRUE(q.waitPop(out, 0ms));
  EXPECT_EQ(out, "0");
  q.close();
  EXPECT_FALSE(q.tryPut("late"));
}

TEST(Events, WireForm) { EXPECT_EQ(core::formatEvent("ping", ""), "event: ping\ndata: \n\n"); }
