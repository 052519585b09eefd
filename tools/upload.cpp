#include "tools/upload.h"

#include "core/hub.h"
#include "core/hub_stream.h"

namespace tools {

using namespace std::chrono_literals;

namespace {

// The whole exchange with the hub, upload included.
constexpr std::chrono::milliseconds kUploadTimeout = 60s;
// Bytes of the upload held between the local request and the hub request.
constexpr size_t kUploadBuffer = 256u << 10;

// The HTTP library parses a multipart body into its parts while reading it;
// the upload goes on byte for byte, so its reader is shown another media type
// for as long as it runs. The request is the library's own (not const) object.
class RawBodyReading {
 public:
  explicit RawBodyReading(const httplib::Request& req) : req_(const_cast<httplib::Request&>(req)) {
    it_ = req_.headers.find("Content-Type");
    if (it_ != req_.headers.end()) {
      saved_ = it_->second;
      it_->second = "application/octet-stream";
    }
  }
  ~RawBodyReading() {
    if (it_ != req_.headers.end()) it_->second = saved_;
  }
  RawBodyReading(const RawBodyReading&) = delete;
  RawBodyReading& operator=(const RawBodyReading&) = delete;

 private:
  httplib::Request& req_;
  httplib::Headers::iterator it_;
  std::string saved_;
};

void answer(core::Request& r, int status, const std::string& error) {
  r.res.status = status;
  core::writeJSON(r, core::errorJSON(error));
}

}  // namespace

void uploadHandler(core::Tool& tool, core::Request& r) {
  if (r.method() != "POST") {
    core::writeJSON(r, core::errorJSON("POST required"));
    return;
  }
  if (!core::requireToken(tool, r)) return;
  const std::string token = tool.token();
  if (token.empty()) {
    answer(r, 401, "no Gitea token configured");
    return;
  }

  platform::HttpRequest req;
  req.method = "POST";
  req.url = core::hubURL("/api/v1/upload");
  if (std::string type = r.header("Content-Type"); !type.empty()) req.headers.emplace_back("Content-Type", type);
  req.headers.emplace_back("Authorization", core::tokenAuth(token));
  req.timeoutMs = static_cast<long>(core::hubTimeout(kUploadTimeout).count());

  // The local request body is read here, on the request's own thread, while
  // the hub request runs on another and takes it from the pipe.
  auto upload = std::make_shared<core::BytePipe>(kUploadBuffer);
  long long size = -1;
  if (r.raw.has_header("Content-Length")) size = static_cast<long long>(r.raw.get_header_value_u64("Content-Length"));
  auto call = core::startHubCall(std::move(req), {.upload = upload, .uploadSize = r.reader ? size : -1, .eventLines = false});

  bool complete = false;
  if (r.reader) {
    RawBodyReading raw(r.raw);
    complete = (*r.reader)([&upload](const char* data, size_t n) { return upload->write(data, n); });
  } else {
    complete = upload->write(r.body().data(), r.body().size());
  }
  // A body cut short makes the hub request fail rather than pass a part.
  if (complete) upload->finish();
  else upload->fail();

  // When the body was not read to its end (the hub refused it early, or the
  // hub cannot be had), the rest of it is still on the connection, which
  // cannot serve another request.
  if (!complete) r.res.set_header("Connection", "close");
  auto status = core::waitAnswer(r, *call);
  if (!status) {
    answer(r, 502, "backend unreachable: " + status.error());
    return;
  }
  core::streamReply(r, call, *status, "application/json");
}

}  // namespace tools
