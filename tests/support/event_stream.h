// A client of the program's "/events" stream that collects every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Event {
  std::string name, data;
};

class EventStream {
 public:
  // The status events (the transcription pipeline's "hub_queue" and
  // "store_error", the microphone's "level") are collected only when asked
  // for: they come and go with the timing of hub requests and of the audio,
  // which tests of other behaviour do not look at.
  EventStream(int port, const std::string& token, bool statusEvents = false);
  ~EventStream();

  // Waits until `count` events named `name` arrived; returns all events so far.
  std::vector<Event> waitFor(const std::string& name, size_t count = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Event> events() const;

 private:
  httplib::Client client_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool statusEvents_ = false;
  std::string buffer_;
  std::vector<Event> events_;
};

}  // namespace testsupport
