// "/upload" of the built program: refusals, the request that reaches the hub,
// the hub's answer passed back, and the body streamed while it arrives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"
#include "tests/support/stream_sink.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kHubToken = "hubtoken123";
// The boundary in kFormType must be the one form() writes, or the hub could not split the body.
const std::string kBoundary = "----upload7f3a";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

// This builds a multipart body holding one file part named "file" that wraps data.
std::string form(const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"build.log\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

void expectReply(const httplib::Result& res, int status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
}

}  // namespace

TEST(Upload, RefusalsReachNoHub) {
  FakeHub hub;
  {
    Program p(hub.url());
    // GET gets 200 with a JSON error. A POST without the caller token gets a plain 401. With the
    // token but no MORVA_TOKEN set, the reply is a JSON 401.
    expectReply(p.get("/upload", false), 200, "{\"error\":\"POST required\"}\n");
    expectReply(p.post("/upload", form("x"), false, kFormType), 401, "unauthorized\n");
    auto res = p.post("/upload", form("x"), true, kFormType);
    expectReply(res, 401, "{\"error\":\"no Gitea token configured\"}\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_TRUE(hub.requests("/api/v1/upload").empty());
}

TEST(Upload, HubsAnswerComesBackWithItsStatus) {
  FakeHub hub;
  // The hub's status and body come back unchanged, even without a trailing newline, but the reply
  // is labelled application/json instead of the hub's text/plain.
  hub.reply("/api/v1/upload", 413, "{\"error\":\"file too large\"}", "text/plain");
  Program p(hub.url(), {.env = {{"MORVA_TOKEN", kHubToken}}});
  const std::string body = form("a build log");
  auto res = p.post("/upload", body, true, kFormType);
  expectReply(res, 413, "{\"error\":\"file too large\"}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto reqs = hub.requests("/api/v1/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The forwarded request keeps the caller's boundary. It carries MORVA_TOKEN as "token ..." and
  // keeps the caller's body length as its Content-Length.
  EXPECT_EQ(reqs[0].header("Content-Type"), kFormType);
  EXPECT_EQ(reqs[0].header("Authorization"), "token " + kHubToken);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
}

TEST(Upload, UnreachableOrSilentHub) {
  {
    // Nothing listens on the free port, so the error names the full hub URL it tried to reach.
    const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
    Program p(dead, {.env = {{"MORVA_TOKEN", kHubToken}}});
    auto res = p.post("/upload", form("x"), true, kFormType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_TRUE(core::jsonString(json(res->body), "error")
                    .starts_with("backend unreachable: Post \"" + dead + "/api/v1/upload\": "))
        << res->body;
  }
  FakeHub hub;
  // The hub never answers. MORVA_HUB_TIMEOUT_MS bounds the wait to 500 ms and the error reports
  // the deadline.
  hub.hang("/api/v1/upload");
  Program p(hub.url(), {.env = {{"MORVA_TOKEN", kHubToken}, {"MORVA_HUB_TIMEOUT_MS", "500"}}});
  auto res = p.post("/upload", form("x"), true, kFormType);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  std::string err = core::jsonString(json(res->body), "error");
  EXPECT_TRUE(err.starts_with("backend unreachable: ")) << res->body;
  EXPECT_NE(err.find("deadline exceeded"), std::string::npos) << res->body;
}

// The hub receives the start of the upload before the caller has sent the
// rest: nothing waits for the whole body.
TEST(Upload, StreamsWhileTheBodyArrives) {
  StreamSink sink;
  Program p(sink.url(), {.env = {{"MORVA_TOKEN", kHubToken}}});
  // The caller sends eight 1 MiB pieces, 8 MiB in all.
  const size_t piece = 1 << 20, pieces = 8;
  // The first piece starts a form whose file holds every byte value.
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i & 0xff));
  // After the 4096 bytes comes a line that starts like the boundary but has an extra "x". It is
  // not a closing delimiter, so the form must pass through untouched. Padding with 'u' fills the
  // rest of the piece.
  std::string first = form(binary + "\r\n--" + kBoundary + "x");
  first.resize(piece, 'u');
  std::string chunk(piece, 'u');
  std::atomic<bool> hubSawFirstHalf{false};

  httplib::Client cli("127.0.0.1", p.port());
  cli.set_read_timeout(30, 0);
  auto res = cli.Post(
      "/upload", p.tokenHeader(),
      [&](size_t offset, httplib::DataSink& out) {
        // At the 4 MiB mark the caller stops and waits up to 10 s for the hub to hold at least 2
        // MiB. That amount can only arrive if the program forwards while reading.
        if (offset == piece * pieces / 2)
          hubSawFirstHalf = sink.waitReceived(offset - 2 * piece, 10s);
        if (offset == piece * pieces) {
          out.done();
          return true;
        }
        const std::string& next = offset == 0 ? first : chunk;
        return out.write(next.data(), next.size());
      },
      kFormType);
  ASSERT_TRUE(res);
  EXPECT_TRUE(hubSawFirstHalf) << "the hub had " << sink.received() << " bytes while the caller waited";
  EXPECT_EQ(res->status, 201);
  // The reply is what the sink answers, with the byte count it received.
  EXPECT_EQ(res->body, "{\"url\":\"https://artefacts.example/f\",\"bytes\":" + std::to_string(piece * pieces) + "}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(sink.received(), piece * pieces);
  // The sink keeps only the first 64 KiB. They must equal the start of the first piece, which
  // holds every byte value and the boundary-like line.
  EXPECT_TRUE(sink.head() == first.substr(0, sink.head().size())) << "the body arrives byte for byte";
  EXPECT_EQ(sink.head().size(), 1u << 16);
  EXPECT_EQ(sink.contentType(), kFormType);
  EXPECT_EQ(sink.authorization(), "token " + kHubToken);
}

// A caller that goes away halfway makes the hub request fail; the hub never
// sees a short body as a whole one.
TEST(Upload, CallerThatLeavesFailsTheHubRequest) {
  // A raw socket lets the caller close halfway, for both chunked framing and a declared length.
  for (bool chunked : {true, false}) {
    const char* what = chunked ? "chunked" : "with a length";
    StreamSink sink;
    Program p(sink.url(), {.env = {{"MORVA_TOKEN", kHubToken}}});
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + p.token() +
                       "\r\nContent-Type: " + kFormType + "\r\n" +
                       (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 67108864\r\n") + "\r\n";
    std::string piece(64 << 10, 'c');
    // The chunk size "10000" is hexadecimal for 65536, which is the size of the 64 KiB piece.
    std::string body = chunked ? "10000\r\n" + piece + "\r\n" : piece;
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    ASSERT_TRUE(sink.waitReceived(piece.size(), 10s)) << what << ": the hub is receiving the upload";
    ::close(fd);  // the caller goes away
    bool complete = true;
    ASSERT_TRUE(sink.waitFinished(5s, &complete)) << what;
    EXPECT_FALSE(complete) << what;
    // The sink gets at most the 8 pieces that were sent, and the request must end as incomplete.
    EXPECT_LT(sink.received(), 8 * piece.size() + 1) << what;
    if (!chunked) {
      // The declared length is forwarded as is, not replaced with the number of bytes that
      // arrived.
      EXPECT_EQ(sink.contentLength(), "67108864");
    }
  }
}
