/*
 * Opens a long GET to "/events" on a background thread and turns the streamed blocks into Event
 * records. The parser, the waiters and events() share mu_ and cv_. The constructor blocks until
 * the response headers arrive, for up to 10 seconds. The destructor stops the client so the
 * blocked Get returns and the thread can be joined.
 */
#include "tests/support/event_stream.h"

namespace testsupport {

EventStream::EventStream(int port, const std::string& token, bool statusEvents)
    : client_("127.0.0.1", port), statusEvents_(statusEvents) {
  // A two-minute read timeout keeps the connection open through long quiet stretches of a test.
  client_.set_read_timeout(120, 0);
  thread_ = std::thread([this, token] {
    client_.Get(
        ("/events?token=" + token).c_str(),
        [this](const httplib::Response&) {
          // The program registers the client before it answers, so from the
          // headers on no event can be missed.
          std::lock_guard lock(mu_);
          connected_ = true;
          cv_.notify_all();
          return true;
        },
        [this](const char* data, size_t n) {
          std::lock_guard lock(mu_);
          buffer_.append(data, n);
          // A blank line ends each block, and a partial block stays in buffer_ until the rest
          // arrives. For example, "event: a\ndata: x\n\nevent: b" yields the block "event:
          // a\ndata: x" and keeps "event: b".
          for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            Event e;
            auto nl = block.find('\n');
            // The name lies between the 7-character "event: " and the first newline. The data is
            // the remainder with its 6-character "data: " prefix dropped. Any other block is
            // stored with an empty name and empty data.
            if (block.rfind("event: ", 0) == 0 && nl != std::string::npos) {
              e.name = block.substr(7, nl - 7);
              e.data = block.substr(nl + 1).substr(6);
            }
            if (!statusEvents_ && (e.name == "hub_queue" || e.name == "store_error" || e.name == "level")) continue;
            events_.push_back(e);
          }
          cv_.notify_all();
          return true;
        });
  });
  std::unique_lock lock(mu_);
  // On time-out the constructor returns anyway, and later waits simply run out.
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; });
}

EventStream::~EventStream() {
  client_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Event> EventStream::waitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Only events with the given name are counted, but every event is returned, including when the
  // wait times out.
  cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n >= count;
  });
  return events_;
}

std::vector<Event> EventStream::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace testsupport
