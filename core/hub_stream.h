// Passing hub exchanges through the local server as they happen: a bounded
// byte pipe between two threads, a hub request running on its own thread, and
// the local reply that copies the hub's body as it arrives. The chat and
// meeting relays, the studio's inference relay and the upload all pass
// through here, so there is one line limit and one way a relay is cut off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/server.h"
#include "platform/http_client.h"

namespace core {

// A bounded queue of bytes from one writer thread to one reader thread.
class BytePipe {
 public:
  explicit BytePipe(size_t capacity) : capacity_(capacity) {}

  // Waits while the pipe is full. False once the reader has closed its end.
  bool write(const char* data, size_t n);
  // Writer: the data is complete (finish) or will never be (fail).
  void finish();
  void fail();
  // Reader: wants nothing more; a waiting or later write returns false.
  void closeReader();

  enum class Got { Data, Nothing, End, Failed };
  // Takes everything queued (into `out`), waiting up to `timeout` for some.
  Got take(std::string& out, std::chrono::milliseconds timeout);
  // Copies up to n bytes, waiting for at least one. 0 at the end,
  // platform::kBodyAbort when the writer failed. For an HTTP body source.
  size_t read(char* buf, size_t n);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  size_t frontOffset_ = 0;
  size_t bytes_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool readerClosed_ = false;
};

// When whole lines of a streamed reply go out to the local client.
enum class LineFlush {
  PerEvent,  // at the end of each event (an empty line): the chat event stream
  PerLine    // each line at once: the studio's streamed completions
};

// Turns a hub event stream into whole lines for the local client: a line
// ends at "\n" (a "\r" before it is dropped) and is written with "\n"; what
// has been written goes out as `flush` says, or earlier once it passes the
// line limit, so memory stays bounded. A line longer than the limit ends the
// stream.
class EventLines {
 public:
  // The longest line without its line end ("\r" counted): 64 KiB with its "\n".
  static constexpr size_t kMaxLine = 65535;

  explicit EventLines(LineFlush flush = LineFlush::PerEvent) : flush_(flush) {}

  // False when a line passed the limit (or the reader has gone).
  bool feed(std::string_view data, BytePipe& out);
  // The end of the hub's body: a last line without "\n" is written as a line.
  void end(BytePipe& out);

 private:
  bool pushPending(BytePipe& out);
  const LineFlush flush_;
  std::string line_;
  std::string pending_;
  bool tooLong_ = false;
};

// One hub exchange running on its own thread.
struct HubCall {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;  // status and headers have arrived
  bool done = false;      // the exchange is over
  int status = 0;
  std::string error;      // why it failed, when it did
  std::shared_ptr<BytePipe> reply;
  std::shared_ptr<BytePipe> upload;  // the request body, when streamed
  std::atomic<bool> abandoned{false};  // the local side has gone
};

struct HubCallOptions {
  // The request body comes from this pipe (the hub call closes its reader end
  // when the exchange is over, or when the hub refuses the request early).
  std::shared_ptr<BytePipe> upload;
  long long uploadSize = -1;
  // Event streams: the reply passes through EventLines, flushed this way.
  bool eventLines = false;
  LineFlush flush = LineFlush::PerEvent;
};

// Starts the exchange. `req.onHeaders`, `onData`, `keepGoing` and
// `bodySource` are set here.
std::shared_ptr<HubCall> startHubCall(platform::HttpRequest req, HubCallOptions opts = {});

// Waits until the hub has answered (its status) or the exchange failed (the
// error text). Gives up, marking the call abandoned, when the local client
// goes away meanwhile; the error is then "client gone".
std::expected<int, std::string> waitAnswer(core::Request& r, HubCall& call);

// How the local reply ends when the hub's body fails halfway.
enum class OnHubFailure {
  Abort,   // drop the connection: the client sees an incomplete reply
  EndReply // end the reply normally (event streams)
};

// Answers with `status`, `contentType` and the hub's body copied through as
// it arrives, chunk by chunk. The exchange is abandoned when the client goes.
void streamReply(core::Request& r, std::shared_ptr<HubCall> call, int status, const std::string& contentType,
                 OnHubFailure onFailure = OnHubFailure::Abort);

// Time-out of a hub exchange: `normal`, or MORVA_HUB_TIMEOUT_MS milliseconds
// when that is set (read once; tests use it to keep waits short).
std::chrono::milliseconds hubTimeout(std::chrono::milliseconds normal);

}  // namespace core
