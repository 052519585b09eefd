// The HTTP client over WinHTTP in asynchronous mode. Every step of an exchange
// (send, body writes, response headers, body reads) is started and its
// completion waited for with a time limit, so that the exchange's deadline
// and the caller's keepGoing are checked at least once a second even while
// the server is silent. The steps are started from a helper thread of the
// exchange: some WinHTTP implementations (wine's) block inside a call that
// should return at once, and the caller must still be able to give up. The
// caller's own callbacks run only on the calling thread; WinHTTP's callback
// and the helper only record completions.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_common.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// WinHTTP's error codes have their texts in winhttp.dll, not in the system's
// message table; the common ones are also named here in case the module has
// none.
std::string winhttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    DWORD n = module ? FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr)
                     : 0;
    std::string text;
    if (n > 0 && buf) text = win32::narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    if (!text.empty()) return text;
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response could not be parsed";
      case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not http or https";
      case ERROR_WINHTTP_SECURE_FAILURE: return "the secure connection failed";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure channel could not be set up";
      case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is not trusted";
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate does not name the host";
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
      case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is invalid";
      case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate has been revoked";
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "the server asks for a client certificate";
      case ERROR_WINHTTP_REDIRECT_FAILED: return "the redirect failed";
      case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
      default: return "WinHTTP error " + std::to_string(code);
    }
  }
  return win32::errorText(code);
}

std::string secureFailureText(DWORD flags) {
  std::string out;
  auto add = [&](DWORD bit, const char* what) {
    if (!(flags & bit)) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not trusted");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate name does not match the host");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error");
  return out;
}

// What one exchange shares with WinHTTP's callback and its helper thread. It
// lives on the heap and is freed by whichever of the three lets go last: the
// caller when it returns, WinHTTP when it reports the request handle closed,
// the helper when it ends. The caller may return while WinHTTP still finishes
// a cancelled operation into `readBuf` or out of `writeBuf`.
struct Call {
  std::atomic<int> refs{3};
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one completion
  std::mutex mu;
  bool done = false;
  DWORD error = 0;      // 0 = the step succeeded
  DWORD bytes = 0;      // bytes written, available or read
  DWORD secureFlags = 0;
  std::vector<char> readBuf = std::vector<char>(64 * 1024);
  std::vector<char> writeBuf;
  // The helper's next WinHTTP call; it returns FALSE when the call failed at
  // once (no completion notice follows then).
  std::condition_variable jobReady;
  std::function<BOOL()> job;
  bool quit = false;

  ~Call() {
    if (event) CloseHandle(event);
  }
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    SetEvent(event);
  }
};

void helperLoop(Call* call) {
  for (;;) {
    std::function<BOOL()> job;
    {
      std::unique_lock lock(call->mu);
      call->jobReady.wait(lock, [call] { return call->job || call->quit; });
      if (!call->job) break;
      job = std::move(call->job);
      call->job = nullptr;
    }
    if (!job()) call->complete(GetLastError(), 0);
  }
  call->release();
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;  // the session's and connection's own notices
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->release();
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && infoLen >= sizeof(DWORD)) {
        std::lock_guard lock(call->mu);
        call->secureFlags = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->complete(0, info ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->complete(0, infoLen);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      call->complete(result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    default:
      break;
  }
}

constexpr DWORD kNotices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                           WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

// One asynchronous session for the whole program: it keeps the proxy
// settings and the open connections between exchanges.
HINTERNET session() {
  static HINTERNET s = [] {
    HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h)  // systems before Windows 8.1 know only the configured proxy
      h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
    if (h && WinHttpSetStatusCallback(h, onStatus, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      WinHttpCloseHandle(h);
      h = nullptr;
    }
    return h;
  }();
  return s;
}

// Wine's WinHTTP adds "Content-Length: 0" to a POST or PUT sent without a
// total length, which hides a chunked body from the server; there a body of
// unknown size is read whole first and sent with its length.
bool chunkedUploadBroken() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The parts of a URL that WinHTTP takes apart.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, without the fragment
  bool secure = false;
};

std::optional<Target> parseURL(const std::string& url) {
  std::wstring wide = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  if (parts.dwHostNameLength == 0) return std::nullopt;
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  if (parts.lpszUrlPath) t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (auto hash = t.path.find(L'#'); hash != std::wstring::npos) t.path.resize(hash);
  if (t.path.empty() || t.path[0] != L'/') t.path.insert(0, L"/");
  return t;
}

// The response headers of the final response, as the server sent them.
HttpHeaders readHeaders(HINTERNET request) {
  HttpHeaders out;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return out;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return out;
  raw.resize(size / sizeof(wchar_t));
  std::string text = win32::narrow(raw);
  size_t start = text.find("\r\n");  // past the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    size_t end = text.find("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto field = detail::headerField(line)) out.push_back(std::move(*field));
    start = end;
  }
  return out;
}

// One exchange in progress: the handles, the shared completion record and
// the checks made while waiting.
class Exchange {
 public:
  Exchange(const HttpRequest& req) : req_(req) {
    if (req.timeoutMs > 0) deadline_ = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
    lastPoll_ = Clock::now();
  }
  ~Exchange() {
    if (!call_) {
      if (connect_) WinHttpCloseHandle(connect_);
      return;
    }
    {
      std::lock_guard lock(call_->mu);
      call_->quit = true;
    }
    call_->jobReady.notify_one();
    if (!helperStarted_) call_->release();  // the helper's share
    // Closing the request cancels whatever is still pending; WinHTTP lets
    // go of the shared record when it reports the handle closed.
    if (request_) WinHttpCloseHandle(request_);
    else call_->release();  // no handle took its share
    if (connect_) WinHttpCloseHandle(connect_);
    call_->release();
  }

  std::expected<HttpResponse, std::string> run();

 private:
  enum class Outcome { Done, TimedOut, Cancelled };

  std::string fail(const std::string& why) const {
    return detail::exchangeError(req_, why);
  }
  std::string stepFailed(DWORD code) const {
    std::string why = winhttpErrorText(code);
    if (code == ERROR_WINHTTP_SECURE_FAILURE) {
      std::lock_guard lock(call_->mu);
      if (std::string detail = secureFailureText(call_->secureFlags); !detail.empty()) why += " (" + detail + ")";
    }
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return fail(timedOut());
    return fail(why);
  }
  std::string timedOut() const {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return "context deadline exceeded (operation timed out after " + std::to_string(spent) + " milliseconds with " +
           std::to_string(received_) + " bytes received)";
  }

  // Checks the deadline and, about once a second, the caller's keepGoing.
  std::optional<Outcome> check() {
    const auto now = Clock::now();
    if (deadline_ && now >= *deadline_) return Outcome::TimedOut;
    if (now - lastPoll_ >= std::chrono::seconds(1)) {
      lastPoll_ = now;
      if (req_.keepGoing && !req_.keepGoing()) return Outcome::Cancelled;
    }
    return std::nullopt;
  }

  // Waits for the step just started to complete.
  Outcome wait() {
    for (;;) {
      auto limit = lastPoll_ + std::chrono::seconds(1);
      if (deadline_) limit = std::min(limit, *deadline_);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      WaitForSingleObject(call_->event, static_cast<DWORD>(std::clamp<long long>(ms + 1, 1, 1000)));
      {
        std::lock_guard lock(call_->mu);
        if (call_->done) {
          call_->done = false;
          return Outcome::Done;
        }
      }
      if (auto stop = check()) return *stop;
    }
  }

  // Has the helper start a step and waits for it to complete. Empty on
  // success, else the error text.
  std::optional<std::string> step(std::function<BOOL()> start) {
    {
      std::lock_guard lock(call_->mu);
      call_->job = std::move(start);
    }
    call_->jobReady.notify_one();
    switch (wait()) {
      case Outcome::TimedOut: return fail(timedOut());
      case Outcome::Cancelled: return fail("cancelled");
      case Outcome::Done: break;
    }
    DWORD error;
    {
      std::lock_guard lock(call_->mu);
      error = call_->error;
    }
    if (error) return stepFailed(error);
    if (auto stop = check()) return fail(*stop == Outcome::TimedOut ? timedOut() : "cancelled");
    return std::nullopt;
  }

  DWORD lastBytes() {
    std::lock_guard lock(call_->mu);
    return call_->bytes;
  }

  std::optional<std::string> write(const char* data, size_t n);
  std::optional<std::string> sendBody(bool chunked, long long size);
  std::optional<std::string> spool();

  const HttpRequest& req_;
  Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> deadline_;
  Clock::time_point lastPoll_;
  unsigned long long received_ = 0;
  Call* call_ = nullptr;
  bool helperStarted_ = false;
  std::optional<std::string> spooled_;  // a body of unknown size read whole
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
};

std::optional<std::string> Exchange::write(const char* data, size_t n) {
  call_->writeBuf.assign(data, data + n);
  return step([request = request_, buf = call_->writeBuf.data(), n] {
    return WinHttpWriteData(request, buf, static_cast<DWORD>(n), nullptr);
  });
}

// The request body: from `body`, or pulled from `bodySource`, framed in
// chunks when its size is unknown.
std::optional<std::string> Exchange::sendBody(bool chunked, long long size) {
  if (!req_.bodySource || spooled_) {
    const std::string& body = spooled_ ? *spooled_ : req_.body;
    for (size_t off = 0; off < body.size();) {
      size_t n = std::min<size_t>(body.size() - off, 256 * 1024);
      if (auto err = write(body.data() + off, n)) return err;
      off += n;
    }
    return std::nullopt;
  }
  std::vector<char> buf(64 * 1024);
  long long sent = 0;
  for (;;) {
    size_t got = req_.bodySource(buf.data(), buf.size());
    if (got == kBodyAbort) return fail("request body aborted");
    if (got > buf.size()) got = buf.size();
    if (got == 0) break;
    if (!chunked && sent + static_cast<long long>(got) > size)
      return fail("request body longer than its declared " + std::to_string(size) + " bytes");
    if (chunked) {
      char head[24];
      snprintf(head, sizeof head, "%zx\r\n", got);
      std::string piece = head;
      piece.append(buf.data(), got);
      piece += "\r\n";
      if (auto err = write(piece.data(), piece.size())) return err;
    } else if (auto err = write(buf.data(), got)) {
      return err;
    }
    sent += static_cast<long long>(got);
    if (auto stop = check()) return fail(*stop == Outcome::TimedOut ? timedOut() : "cancelled");
  }
  if (chunked) return write("0\r\n\r\n", 5);
  if (sent != size)
    return fail("request body ended after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes");
  return std::nullopt;
}

std::optional<std::string> Exchange::spool() {
  std::string body;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t got = req_.bodySource(buf.data(), buf.size());
    if (got == kBodyAbort) return fail("request body aborted");
    if (got == 0) break;
    body.append(buf.data(), std::min(got, buf.size()));
    if (auto stop = check()) return fail(*stop == Outcome::TimedOut ? timedOut() : "cancelled");
  }
  spooled_ = std::move(body);
  return std::nullopt;
}

std::expected<HttpResponse, std::string> Exchange::run() {
  HINTERNET s = session();
  if (!s) return std::unexpected(fail("cannot create client: " + win32::errorText(GetLastError())));
  std::optional<Target> target = parseURL(req_.url);
  if (!target) return std::unexpected(fail("invalid URL"));
  const std::string method = req_.method.empty() ? "GET" : req_.method;

  connect_ = WinHttpConnect(s, target->host.c_str(), target->port, 0);
  if (!connect_) return std::unexpected(stepFailed(GetLastError()));
  call_ = new Call;
  if (!call_->event) return std::unexpected(fail("cannot create client: " + win32::errorText(GetLastError())));
  std::wstring verb = win32::widen(method);
  request_ = WinHttpOpenRequest(connect_, verb.c_str(), target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request_) return std::unexpected(stepFailed(GetLastError()));
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    DWORD err = GetLastError();
    WinHttpCloseHandle(request_);  // no context yet: its closing notice frees nothing
    request_ = nullptr;
    return std::unexpected(stepFailed(err));
  }

  // Time limits: the whole exchange's deadline is enforced here; WinHTTP's
  // own limits are set no shorter, and without a deadline a silent stream
  // may stay open as long as the caller wants it (keepGoing decides).
  const int limit = req_.timeoutMs > 0 ? static_cast<int>(std::min<long>(req_.timeoutMs + 1000, 0x7FFFFFFF)) : 0;
  WinHttpSetTimeouts(request_, limit, limit ? limit : 300000, limit, limit);
  // Redirects are followed up to 10 deep (unless the caller follows them),
  // never from https down to http.
  DWORD redirects = 10;
  WinHttpSetOption(request_, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  if (!req_.followRedirects) {
    // The redirect reply itself is the answer; the caller decides on the next hop.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  }

  const bool hasBody = detail::sendsBody(req_, method);
  long long size = req_.bodySource ? req_.bodySize : static_cast<long long>(req_.body.size());
  bool chunked = detail::chunkedBody(req_, method);
  if (chunked && chunkedUploadBroken()) {
    if (auto err = spool()) return std::unexpected(*err);
    chunked = false;
    size = static_cast<long long>(spooled_->size());
  }

  std::string headerText;
  bool hasAccept = false;
  for (const auto& [k, v] : req_.headers) {
    if (detail::equalFold(k, "Accept")) hasAccept = true;
    headerText += k + ": " + v + "\r\n";
  }
  if (!hasAccept) headerText += "Accept: */*\r\n";
  if (chunked) headerText += "Transfer-Encoding: chunked\r\n";
  std::wstring wideHeaders = win32::widen(headerText);
  if (!WinHttpAddRequestHeaders(request_, wideHeaders.c_str(), static_cast<DWORD>(wideHeaders.size()),
                                WINHTTP_ADDREQ_FLAG_ADD))
    return std::unexpected(fail("invalid request header: " + winhttpErrorText(GetLastError())));

  DWORD total = 0;
  if (hasBody && !chunked) {
    if (size > 0xFFFFFFFFLL) return std::unexpected(fail("request body too large"));
    total = static_cast<DWORD>(size);
  }
  if (chunked) total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  try {
    std::thread(helperLoop, call_).detach();
    helperStarted_ = true;
  } catch (const std::system_error& e) {
    return std::unexpected(fail(std::string("cannot start the request: ") + e.what()));
  }
  if (auto err = step([request = request_, total, context] {
        return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total,
                                  context);
      }))
    return std::unexpected(*err);
  if (hasBody)
    if (auto err = sendBody(chunked, size)) return std::unexpected(*err);
  if (auto err = step([request = request_] { return WinHttpReceiveResponse(request, nullptr); }))
    return std::unexpected(*err);

  HttpResponse res;
  DWORD status = 0, statusSize = sizeof status;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &statusSize, WINHTTP_NO_HEADER_INDEX);
  res.status = static_cast<int>(status);
  res.headers = readHeaders(request_);
  if (req_.onHeaders) req_.onHeaders(res.status, res.headers);

  for (;;) {
    if (auto err = step([request = request_] { return WinHttpQueryDataAvailable(request, nullptr); }))
      return std::unexpected(*err);
    DWORD avail = lastBytes();
    if (avail == 0) break;  // the end of the body
    const DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(call_->readBuf.size()));
    if (auto err = step([request = request_, buf = call_->readBuf.data(), want] {
          return WinHttpReadData(request, buf, want, nullptr);
        }))
      return std::unexpected(*err);
    const DWORD got = lastBytes();
    if (got == 0) break;
    received_ += got;
    const char* data = call_->readBuf.data();
    if (req_.onData) {
      if (!req_.onData(data, got)) return res;  // the caller has what it wanted
    } else {
      if (res.body.size() + got > req_.maxBodyBytes)
        return std::unexpected(fail("reply body larger than " + std::to_string(req_.maxBodyBytes) + " bytes"));
      res.body.append(data, got);
    }
  }
  return res;
}

}  // namespace

void httpGlobalInit() { (void)session(); }

std::expected<HttpResponse, std::string> httpDo(const HttpRequest& req) {
  Exchange ex(req);
  return ex.run();
}

}  // namespace platform
