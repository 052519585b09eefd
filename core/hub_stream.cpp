/*
 * Relays hub exchanges through the local server. startHubCall runs platform::httpDo on a detached
 * thread. That thread pushes the body into the call's reply BytePipe, directly or through
 * EventLines, and may pull a streamed upload from a second pipe. The local handler calls
 * waitAnswer for the status, then streamReply to copy the reply pipe into its own chunked reply.
 * HubCall is shared by both threads: mu and cv guard answered, done, status and error. The atomic
 * abandoned flag lets the local side stop the exchange.
 */
#include "core/hub_stream.h"

#include <charconv>
#include <cstring>
#include <thread>

#include "platform/system.h"

namespace core {

using namespace std::chrono_literals;

bool BytePipe::write(const char* data, size_t n) {
  if (n == 0) return true;
  std::unique_lock lock(mu_);
  // Only the already queued bytes are tested against the capacity, so a single write can overshoot
  // it. With 256 KiB capacity and 200 KiB queued, a 100 KiB write is accepted and leaves 300 KiB
  // queued.
  cv_.wait(lock, [&] { return readerClosed_ || bytes_ < capacity_; });
  if (readerClosed_) return false;
  pieces_.emplace_back(data, n);
  bytes_ += n;
  cv_.notify_all();
  return true;
}

void BytePipe::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void BytePipe::fail() {
  std::lock_guard lock(mu_);
  finished_ = true;
  failed_ = true;
  cv_.notify_all();
}

void BytePipe::closeReader() {
  std::lock_guard lock(mu_);
  readerClosed_ = true;
  pieces_.clear();
  bytes_ = 0;
  frontOffset_ = 0;
  cv_.notify_all();
}

BytePipe::Got BytePipe::take(std::string& out, std::chrono::milliseconds timeout) {
  out.clear();
  std::unique_lock lock(mu_);
  // Queued data is always handed out before the end or failure status. The reader therefore sees
  // every byte, then End or Failed.
  cv_.wait_for(lock, timeout, [&] { return bytes_ > 0 || finished_; });
  if (bytes_ == 0) {
    if (!finished_) return Got::Nothing;
    return failed_ ? Got::Failed : Got::End;
  }
  out.reserve(bytes_);
  // Only the first piece can be partly consumed, by an earlier read, so frontOffset_ applies to it
  // alone and is reset after it.
  for (auto& p : pieces_) out.append(p, frontOffset_), frontOffset_ = 0;
  pieces_.clear();
  bytes_ = 0;
  // Wakes a writer that is waiting for room in the pipe.
  cv_.notify_all();
  return Got::Data;
}

size_t BytePipe::read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return bytes_ > 0 || finished_; });
  // No data left means the writer has finished. The result is 0 for a clean end and
  // platform::kBodyAbort for a failure.
  if (bytes_ == 0) return failed_ ? platform::kBodyAbort : 0;
  size_t got = 0;
  while (got < n && !pieces_.empty()) {
    std::string& front = pieces_.front();
    size_t take = std::min(n - got, front.size() - frontOffset_);
    std::memcpy(buf + got, front.data() + frontOffset_, take);
    got += take;
    frontOffset_ += take;
    if (frontOffset_ == front.size()) {
      pieces_.pop_front();
      frontOffset_ = 0;
    }
  }
  bytes_ -= got;
  cv_.notify_all();
  return got;
}

bool EventLines::pushPending(BytePipe& out) {
  if (pending_.empty()) return true;
  bool ok = out.write(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool EventLines::feed(std::string_view data, BytePipe& out) {
  // Once a line has passed the limit, every later feed is refused without looking at its data.
  if (tooLong_) return false;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    size_t take = nl == std::string_view::npos ? data.size() : nl;
    // The limit counts the bytes before "\n", including a trailing "\r". For example, 65530 bytes
    // held plus 6 more makes 65536, which is over 65535 and ends the stream.
    if (line_.size() + take > kMaxLine) {
      tooLong_ = true;
      return false;
    }
    line_.append(data.substr(0, take));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
    // The "\r" is removed only after the limit check, so it counted towards the limit.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    const bool blank = line_.empty();
    pending_ += line_;
    pending_ += '\n';
    line_.clear();
    // The end of an event (or, flushing per line, every line) goes out at
    // once; a stream without blank lines is still passed on once a line's
    // worth has gathered.
    if ((flush_ == LineFlush::PerLine || blank || pending_.size() > kMaxLine) && !pushPending(out)) return false;
  }
  return true;
}

void EventLines::end(BytePipe& out) {
  // After a line was too long, the partial line is dropped rather than written.
  if (!tooLong_ && !line_.empty()) {
    if (line_.back() == '\r') line_.pop_back();
    pending_ += line_;
    pending_ += '\n';
    line_.clear();
  }
  pushPending(out);
}

namespace {

// 256 KiB, the reply pipe's capacity in bytes.
constexpr size_t kReplyBuffer = 256u << 10;

}  // namespace

std::shared_ptr<HubCall> startHubCall(platform::HttpRequest req, HubCallOptions opts) {
  auto call = std::make_shared<HubCall>();
  call->reply = std::make_shared<BytePipe>(kReplyBuffer);
  call->upload = opts.upload;
  if (opts.upload) {
    // The HTTP client pulls the upload body from the pipe. read's 0 or kBodyAbort marks the body's
    // end or failure.
    req.bodySource = [up = opts.upload](char* buf, size_t n) { return up->read(buf, n); };
    req.bodySize = opts.uploadSize;
  }
  req.onHeaders = [call](int status, const platform::HttpHeaders&) {
    std::lock_guard lock(call->mu);
    call->answered = true;
    call->status = status;
    // The client stops sending the body once the hub refuses it; the local
    // request need not be read any further then.
    if (status >= 300 && call->upload) call->upload->closeReader();
    call->cv.notify_all();
  };
  auto lines = opts.eventLines ? std::make_shared<EventLines>(opts.flush) : nullptr;
  req.onData = [call, lines](const char* data, size_t n) {
    // A false return is handed back to the HTTP client once the local side has gone, the line
    // limit is passed, or the reply pipe is closed.
    if (call->abandoned) return false;
    if (lines) return lines->feed(std::string_view(data, n), *call->reply);
    return call->reply->write(data, n);
  };
  req.keepGoing = [call] { return !call->abandoned.load(); };

  // The thread holds the call through shared_ptr, so the call stays alive even after the local
  // request has ended.
  std::thread([call, lines, req = std::move(req)] {
    auto res = platform::httpDo(req);
    // Whatever the outcome, the upload writer is released from waiting on a pipe nobody reads any
    // more.
    if (call->upload) call->upload->closeReader();
    // A final unterminated line is passed on only when the exchange succeeded.
    if (lines && res) lines->end(*call->reply);
    {
      std::lock_guard lock(call->mu);
      call->done = true;
      if (!res) call->error = res.error();
      // If onHeaders never ran, the status is taken from the finished result.
      if (!call->answered && res) {
        call->answered = true;
        call->status = res->status;
      }
      call->cv.notify_all();
    }
    // The pipe is ended after done is set. A reader that sees End or Failed can therefore also
    // find the call's error and status.
    if (res) call->reply->finish();
    else call->reply->fail();
  }).detach();
  return call;
}

std::expected<int, std::string> waitAnswer(core::Request& r, HubCall& call) {
  std::unique_lock lock(call.mu);
  for (;;) {
    if (call.answered) return call.status;
    if (call.done) return std::unexpected(call.error);
    // The wait runs in 500 ms slices, so a local client that disconnects is noticed while the hub
    // is still silent.
    if (call.cv.wait_for(lock, 500ms, [&] { return call.answered || call.done; })) continue;
    // The check runs only when the request supplies an is_connection_closed callback; without one,
    // the wait continues.
    if (r.raw.is_connection_closed && r.raw.is_connection_closed()) {
      call.abandoned = true;
      return std::unexpected(std::string("client gone"));
    }
  }
}

void streamReply(core::Request& r, std::shared_ptr<HubCall> call, int status, const std::string& contentType,
                 OnHubFailure onFailure) {
  r.res.status = status;
  r.res.set_chunked_content_provider(
      contentType,
      [call, onFailure](size_t, httplib::DataSink& sink) {
        std::string data;
        for (;;) {
          // Nothing after one second only tests whether the client can still be written to, then
          // waits again.
          switch (call->reply->take(data, 1s)) {
            case BytePipe::Got::Data:
              return sink.write(data.data(), data.size());
            case BytePipe::Got::End:
              sink.done();
              return true;
            case BytePipe::Got::Failed:
              // EndReply closes the reply as if it were complete; Abort returns false and drops
              // the connection.
              if (onFailure == OnHubFailure::EndReply) {
                sink.done();
                return true;
              }
              return false;
            case BytePipe::Got::Nothing:
              if (!sink.is_writable()) return false;
              break;
          }
        }
      },
      [call](bool) {
        // Runs when the local reply ends for any reason. Setting abandoned stops onData and
        // keepGoing, and closing both readers frees any blocked writer.
        call->abandoned = true;
        call->reply->closeReader();
        if (call->upload) call->upload->closeReader();
      });
}

std::chrono::milliseconds hubTimeout(std::chrono::milliseconds normal) {
  // Read once, on the first call; later changes to the variable are not seen.
  static const long long override = [] {
    std::string v = platform::getEnv("MORVA_HUB_TIMEOUT_MS");
    long long ms = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // Only a whole positive integer is used. "15000" gives 15000 ms, while "15s", "0", "-5" or an
    // empty value give 0, which keeps `normal`.
    return ec == std::errc() && p == v.data() + v.size() && ms > 0 ? ms : 0;
  }();
  return override > 0 ? std::chrono::milliseconds(override) : normal;
}

}  // namespace core
