/*
 * libcurl backend of httpDo. Each call makes its own easy handle and one Exchange, which the
 * header, write, read and progress callbacks all receive as their user pointer. The callbacks
 * record in it why a transfer stopped, and httpDo turns those flags into the error text after
 * curl_easy_perform returns. Headers are collected per response hop, and onHeaders is delivered
 * once, for the final response.
 */
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "platform/http_client.h"
#include "platform/http_common.h"

namespace platform {

namespace {

// Lives on httpDo's stack for one transfer; req and res point at the caller's request and at the
// reply being built.
struct Exchange {
  const HttpRequest* req;
  HttpResponse* res;
  bool headersDelivered = false;
  bool aborted = false;
  bool tooLarge = false;
  bool cancelled = false;
  size_t uploadOffset = 0;

  // Runs at most once, reading the status from curl when the first final reply head ends or the
  // first body bytes arrive.
  void deliverHeaders(CURL* curl) {
    if (headersDelivered) return;
    headersDelivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    res->status = static_cast<int>(code);
    if (req->onHeaders) req->onHeaders(res->status, res->headers);
  }
  CURL* curl = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->res->headers.clear();  // a new response (after 100 Continue or a redirect)
  } else if (line == "\r\n" || line == "\n") {
    // The end of one response's headers: a final one is announced at once,
    // so that a stream that sends no body yet is known to have answered.
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    // A 3xx that curl is about to follow (following on and a Location present) is not the final
    // reply, nor is a 1xx, so only the rest announce their headers here.
    bool followed = ex->req->followRedirects && code >= 300 && code < 400 && !ex->res->header("Location").empty();
    if (code >= 200 && !followed) ex->deliverHeaders(ex->curl);
  } else if (auto field = detail::headerField(line)) {
    ex->res->headers.push_back(std::move(*field));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->deliverHeaders(ex->curl);
  // Returning any count other than len makes curl stop the transfer with a write error.
  size_t len = size * n;
  if (ex->req->onData) {
    if (!ex->req->onData(data, len)) {
      ex->aborted = true;
      return 0;  // aborts the transfer
    }
  } else {
    // Example: with a 64-byte limit, 60 bytes held and 8 arriving, 68 exceeds the limit, so the
    // transfer stops and tooLarge names the cause.
    if (ex->res->body.size() + len > ex->req->maxBodyBytes) {
      ex->tooLarge = true;
      return 0;  // aborts the transfer
    }
    ex->res->body.append(data, len);
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->req->bodySource) {
    size_t got = ex->req->bodySource(buf, size * n);
    return got == kBodyAbort ? CURL_READFUNC_ABORT : got;
  }
  const std::string& body = ex->req->body;
  // The in-memory body is handed out from uploadOffset on; returning 0 once it is used up tells
  // curl the body has ended.
  size_t left = body.size() - ex->uploadOffset;
  size_t take = std::min(left, size * n);
  std::copy_n(body.data() + ex->uploadOffset, take, buf);
  ex->uploadOffset += take;
  return take;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->req->keepGoing && !ex->req->keepGoing()) {
    ex->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpResponse, std::string> httpDo(const HttpRequest& req) {
  httpGlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(detail::exchangeError(req, "cannot create client"));
  HttpResponse res;
  Exchange ex{&req, &res};
  ex.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // No signals are used for timeouts, so transfers can run on any thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  if (req.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  if (req.keepGoing) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  }

  const bool hasBody = detail::sendsBody(req, req.method);
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    // UPLOAD sends the body through onRead; CUSTOMREQUEST then puts the request's own method on
    // the wire in place of curl's default PUT.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    long long size = req.bodySource ? req.bodySize : static_cast<long long>(req.body.size());
    // A known size goes out as Content-Length; otherwise the chunked header added below marks
    // where the body ends.
    if (size >= 0) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // The empty "Expect:" removes the header curl would add, so the body goes out without waiting
  // for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (detail::chunkedBody(req, req.method))
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // On success onHeaders has then run exactly once, also for a reply whose head or body never
  // triggered it.
  if (rc == CURLE_OK) ex.deliverHeaders(curl);
  // The header list must outlive the transfer, so it is freed only after perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // A stop asked for by onData is not a failure: the reply received so far is returned. Otherwise
  // the more specific causes replace curl's message, and a timeout wraps it.
  if (rc != CURLE_OK && !(ex.aborted && rc == CURLE_WRITE_ERROR)) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (ex.tooLarge) why = "reply body larger than " + std::to_string(req.maxBodyBytes) + " bytes";
    if (ex.cancelled) why = "cancelled";
    if (rc == CURLE_OPERATION_TIMEDOUT) why = "context deadline exceeded (" + why + ")";
    return std::unexpected(detail::exchangeError(req, why));
  }
  return res;
}

}  // namespace platform
