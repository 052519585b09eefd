// The system backends behind platform/ as the rest of the program uses them:
// the HTTP client against a local server in this process, SHA-256, PNG
// encoding, ECDSA P-256 signatures, and the screen where a display is there. The same tests run
// against every system's backends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/screen.h"
#include "platform/sha256.h"
#include "platform/signature.h"

namespace {

using namespace std::chrono_literals;

// A picture of `n` bytes whose pieces are told apart by position.
std::string pattern(size_t n) {
  // Byte i is (7i + i/251) mod 256. For example, i = 1 gives 7 and i = 251 gives 1758 mod 256 =
  // 222. The 7i part alone repeats every 256 bytes, and the i/251 term shifts it, so a piece that
  // is dropped or moved changes the comparison.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A loopback server whose handlers record what reached them. Handlers that
// stall wait until the test ends.
class HttpClientTest : public ::testing::Test {
 protected:
  // The client library is set up, the routes are registered, and then the server binds and listens
  // on its own thread. wait_until_ready makes sure no test sends a request before the listener
  // accepts.
  void SetUp() override {
    platform::httpGlobalInit();
    server.Get("/hello", [this](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_header("X-Reply", "yes");
      res.set_content("hello " + r.get_header_value("X-Name"), "text/plain");
    });
    // /moved redirects with 302 to /hello?from=moved and records nothing. So `seen` holds only
    // requests that reached /hello or /upload.
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello?from=moved"); });
    server.Post("/upload", [this](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_content(std::to_string(r.body.size()), "text/plain");
    });
    // The 1 MiB body is sent in chunks of at most 50000 bytes: 20 full chunks and then 48576
    // bytes. The provider is called again at offset 1048576 and calls done there.
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Sent in pieces, without a length up front.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // The body is static, so it is built once and shared by every call of the provider and
        // every test.
        static const std::string body = pattern(1 << 20);
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(body.size() - offset, 50000);
        return sink.write(body.data() + offset, n);
      });
    });
    // The handler holds its server thread in stall() until TearDown sets `released`, for at most
    // 20 s.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      stall();
      res.set_content("too late", "text/plain");
    });
    // The first 10 bytes go out at once and then the stream stalls. A client deadline must
    // therefore also cover reading the body, not only waiting for the headers.
    server.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first part", 10);
        stall();
        sink.done();
        return true;
      });
    });
    // bind_to_any_port picks a free loopback port. A value that is not positive means the bind
    // failed, and the test stops there.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    server.wait_until_ready();
  }
  // `released` is set under the lock and then every waiter is woken before stop() and join(). This
  // way no handler is still stalled while the server stops.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    server.stop();
    thread.join();
  }

  // Handlers run on server threads, so `seen` is changed only under `mu`. Tests read it after
  // httpDo has returned.
  void record(const httplib::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  }
  // The predicate makes the wait return at once if `released` was set before the handler began,
  // and it ignores spurious wakeups.
  void stall() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [this] { return released; });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<httplib::Request> seen;
};

// onHeaders gets the status and the headers before the body is read. res->header finds "x-reply"
// although the server sent "X-Reply", so header lookup ignores case.
TEST_F(HttpClientTest, GetSendsHeadersAndReadsReplyHeadersBeforeBody) {
  platform::HttpRequest req;
  req.url = url("/hello");
  req.headers = {{"X-Name", "Ada"}, {"Authorization", "Bearer t0k"}};
  int announced = 0;
  req.onHeaders = [&](int status, const platform::HttpHeaders& headers) {
    announced = status;
    bool found = false;
    for (const auto& [k, v] : headers) found = found || (k == "X-Reply" && v == "yes");
    EXPECT_TRUE(found);
  };
  auto res = platform::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(announced, 200);
  EXPECT_EQ(res->body, "hello Ada");
  EXPECT_EQ(res->header("x-reply"), "yes");
  EXPECT_EQ(res->header("Content-Type"), "text/plain");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer t0k");
}

// The redirect is followed and the X-Name header goes along to /hello, which answers "hello Bo".
// Only the final 200 reaches onHeaders, and the final reply has no Location header.
TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalReplyIsAnnounced) {
  platform::HttpRequest req;
  req.url = url("/moved");
  req.headers = {{"X-Name", "Bo"}};
  std::vector<int> announced;
  req.onHeaders = [&](int status, const platform::HttpHeaders&) { announced.push_back(status); };
  auto res = platform::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello Bo");
  EXPECT_EQ(res->header("Location"), "");
  EXPECT_EQ(announced, std::vector<int>{200});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_param_value("from"), "moved");
}

// Without followRedirects the redirect reply itself is the answer, for the
// caller to check before it follows.
TEST_F(HttpClientTest, RedirectsCanBeLeftToTheCaller) {
  platform::HttpRequest req;
  req.url = url("/moved");
  req.followRedirects = false;
  std::vector<int> announced;
  req.onHeaders = [&](int status, const platform::HttpHeaders&) { announced.push_back(status); };
  auto res = platform::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  // The 302 and its Location are returned as they are. onHeaders sees only 302, and /hello is
  // never reached.
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("Location"), "/hello?from=moved");
  EXPECT_EQ(announced, std::vector<int>{302});
  EXPECT_TRUE(seen.empty()) << "the redirect was followed";
}

// The body is pulled through bodySource. It is run once with its size declared and once with -1,
// meaning unknown. With a known size the server must see a matching Content-Length, and the whole
// body must arrive unchanged either way.
TEST_F(HttpClientTest, StreamedRequestBodyArrivesWhole) {
  const std::string body = pattern(300000);
  struct Case {
    const char* name;
    long long size;
  } cases[] = {{"known size", static_cast<long long>(body.size())}, {"unknown size", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    size_t off = 0, call = 0;
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url("/upload");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.bodySize = c.size;
    // Pieces of uneven sizes, some smaller than asked for.
    req.bodySource = [&](char* buf, size_t n) -> size_t {
      // The piece size is min(n, remaining, 1000 + (call·7919) mod 40000). Calls 0, 1 and 2 give
      // 1000, 8919 and 16838 bytes if n allows. Once the body is used up, the source returns 0.
      size_t take = std::min({n, body.size() - off, size_t{1000} + (call++ * 7919) % 40000});
      std::memcpy(buf, body.data() + off, take);
      off += take;
      return take;
    };
    auto res = platform::httpDo(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::to_string(body.size()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body == body);
    if (c.size >= 0) {
      EXPECT_EQ(seen[0].get_header_value("Content-Length"), std::to_string(body.size()));
    }
  }
}

TEST_F(HttpClientTest, AbortedRequestBodyFailsTheExchange) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url("/upload");
  int calls = 0;
  req.bodySource = [&](char* buf, size_t n) -> size_t {
    // The first call supplies 100 bytes and the second returns kBodyAbort. The exchange must fail,
    // and the error must begin with the method written as "Post" and the quoted URL.
    if (calls++ > 0) return platform::kBodyAbort;
    std::memset(buf, 'x', std::min<size_t>(n, 100));
    return std::min<size_t>(n, 100);
  };
  auto res = platform::httpDo(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().rfind("Post \"" + url("/upload") + "\": ", 0), 0u) << res.error();
}

TEST_F(HttpClientTest, StreamedReplyGoesToOnDataAndMayStopEarly) {
  const std::string expected = pattern(1 << 20);
  std::string got;
  platform::HttpRequest req;
  req.url = url("/big");
  // When onData is set, the body is passed to it and not kept. res->body stays empty, and the
  // 1000-byte limit does not apply to this 1 MiB stream.
  req.maxBodyBytes = 1000;  // not a limit on a streamed reply
  req.onData = [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  };
  auto res = platform::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // Returning false ends the transfer; what came so far is the caller's.
  got.clear();
  // Returning false from onData stops the transfer. httpDo still reports success, with only part
  // of the body delivered.
  req.onData = [&](const char* d, size_t n) {
    got.append(d, n);
    return false;
  };
  res = platform::httpDo(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), expected.size());
}

// Without onData the body is buffered, so maxBodyBytes applies. The 1 MiB reply goes over 1000
// bytes and the error gives the limit.
TEST_F(HttpClientTest, BufferedReplyLargerThanTheLimitIsRefused) {
  platform::HttpRequest req;
  req.url = url("/big");
  req.maxBodyBytes = 1000;
  auto res = platform::httpDo(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Get \"" + url("/big") + "\": reply body larger than 1000 bytes");
}

// timeoutMs is one deadline for the whole exchange. Both a stall before the headers and a stall
// after the first 10 body bytes must fail after 500 ms. The detail inside the parentheses may
// vary.
TEST_F(HttpClientTest, DeadlineCoversTheWholeExchange) {
  // Silent before the reply, and silent in the middle of the body.
  for (const char* path : {"/stall", "/stall-body"}) {
    SCOPED_TRACE(path);
    platform::HttpRequest req;
    req.url = url(path);
    req.timeoutMs = 500;
    auto res = platform::httpDo(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().rfind("Get \"" + url(path) + "\": context deadline exceeded (", 0), 0u) << res.error();
  }
}

TEST_F(HttpClientTest, KeepGoingIsPolledWhileIdleAndCancels) {
  platform::HttpRequest req;
  req.url = url("/stall");
  int polls = 0;
  // ++polls < 3 is true for polls 1 and 2 and false at 3. Ending with exactly 3 shows keepGoing is
  // polled while the server is silent and is not called again after it says stop.
  req.keepGoing = [&] { return ++polls < 3; };
  auto res = platform::httpDo(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Get \"" + url("/stall") + "\": cancelled");
  EXPECT_EQ(polls, 3);
}

// The server is bound, started and stopped, so the port is known and nothing listens on it. The
// error must name the method as "Put" and the URL, followed by a cause that is not empty.
TEST(HttpClient, UnreachableServerNamesMethodAndURL) {
  // The port of a server that has stopped: nothing listens there now.
  int port = 0;
  {
    httplib::Server gone;
    port = gone.bind_to_any_port("127.0.0.1");
    std::thread t([&] { gone.listen_after_bind(); });
    gone.wait_until_ready();
    gone.stop();
    t.join();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  platform::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = "data";
  auto res = platform::httpDo(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().rfind("Put \"" + url + "\": ", 0), 0u) << res.error();
  EXPECT_GT(res.error().size(), ("Put \"" + url + "\": ").size());
}

// The megabyte digest is computed in one call and again in pieces. The pieces are sized around the
// 64-byte block boundary and include an empty update, so the buffering in update() is exercised.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(platform::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string data = pattern(1 << 20);
  const char* want = "07f4465ef6fe98070beaf8d8d01454b5d11f6cd4ff86a139d92cd031b46ddfdc";
  EXPECT_EQ(platform::sha256Hex(data), want);
  platform::Sha256 h;
  size_t off = 0;
  // After the listed pieces, the offset is 1, 64, 128, 193, 193 and then 100193. The rest of the
  // megabyte goes in the final update.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{0}, size_t{100000}}) {
    h.update(data.data() + off, piece);
    off += piece;
  }
  h.update(data.data() + off, data.size() - off);
  EXPECT_EQ(h.hexDigest(), want);
}

// Bytes written as hexadecimal digits.
std::string unhex(const std::string& hex) {
  std::string out;
  // Each pair of hex digits becomes one byte. An odd trailing digit is dropped, because a pair
  // needs i + 1 < size.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Two signatures of the three bytes "abc" made by OpenSSL's command-line tool
// (`openssl dgst -sha256 -sign key.pem`) with a throwaway key, of which only
// the public half is kept here. The first has an r of 32 bytes and an s with a
// sign byte, the second an r of 31 bytes.
const std::string kSignerKey =
    "04f00398521ce33ed346de29003652ef7aa8cb502f496c072b09d9313cb4b0913f"
    "425c00766dae044ca2c68d30d70cb0f0abe80e87d0a2fa34b53ea9db24944df4";
// A different key, which is expected not to verify the signatures made with kSignerKey.
const std::string kOtherKey =
    "0439f85d343d87ea524f1602972277092e9be096dc521d2f3aabd7ed2591b453c3"
    "6ed8f3f1a90079b17aad3668fabfe520ce16644442cf4db26a59c1924f609edc";
// r and s of the first signature.
const std::string kR = "03955f9e288bfe8cfa2c468727a4b3d20c0a458bb30c1bf71505c9793fbe1d43";
const std::string kS = "c9a32be21ad38b6b9ec4bc7bcbe79d3e5fc6e38b40893c5966293751b1c67cda";
const std::string kSignatures[] = {
    "3045022003955f9e288bfe8cfa2c468727a4b3d20c0a458bb30c1bf71505c9793fbe1d43"
    "022100c9a32be21ad38b6b9ec4bc7bcbe79d3e5fc6e38b40893c5966293751b1c67cda",
    "3044021f6b9c0821d3d7b0b10315e5b1a88309fcb0936e9b674740d4f997013b298d4a"
    "0221008006e7dd7262db6bf99f4ba1b45c9f4bd5e3cfb7b1e6afe88ce0e12ac7a13511",
};

// key() takes value(), so it expects its hex to parse as a key.
platform::P256PublicKey key(const std::string& hex) { return platform::parseP256PublicKey(hex).value(); }

TEST(Signature, VerifiesWhatOpenSslSigned) {
  for (const auto& sig : kSignatures) {
    // The digest is passed as the hex of SHA-256 over "abc", and the signature as DER bytes.
    auto ok = platform::verifyP256Signature(key(kSignerKey), platform::sha256Hex("abc"), unhex(sig));
    EXPECT_TRUE(ok) << sig << ": " << ok.error();
  }
}

TEST(Signature, RefusesWhatDoesNotVerify) {
  const std::string abc = platform::sha256Hex("abc"), sig = unhex(kSignatures[0]);
  std::string flipped = sig;
  // Only the lowest bit of the last byte changes. That byte lies inside s.
  flipped[sig.size() - 1] ^= 0x01;
  // The DER is rebuilt with kS in the r position, with the leading zero byte it needs, and kR in
  // the s position.
  const std::string swapped = unhex("3045022100" + kS + "0220" + kR);
  std::string offCurve = kSignerKey;
  // The last hex digit of the key switches between 4 and 5, so the point's last coordinate byte
  // differs from the real key.
  offCurve.back() = offCurve.back() == '4' ? '5' : '4';
  const std::string doesNotVerify = "the signature does not verify";
  const struct {
    const char* name;
    std::string key, digest, signature, error;
  } cases[] = {
      {"another file's digest", kSignerKey, platform::sha256Hex("abd"), sig, doesNotVerify},
      {"another key", kOtherKey, abc, sig, doesNotVerify},
      {"one bit of s changed", kSignerKey, abc, flipped, doesNotVerify},
      {"r and s swapped", kSignerKey, abc, swapped, doesNotVerify},
      {"r and s zero", kSignerKey, abc, unhex("3006020100020100"), doesNotVerify},
      {"raw r || s instead of DER", kSignerKey, abc, unhex(kR + kS), "not a DER ECDSA signature"},
      {"not a digest", kSignerKey, "abc", sig, "not a SHA-256 digest"},
      // A point off the curve: refused when the key is read, or never verifies.
      {"key off the curve", offCurve, abc, sig, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = platform::verifyP256Signature(key(c.key), c.digest, c.signature);
    ASSERT_FALSE(ok);
    // An empty expected error means only the failure is required, not its text.
    if (!c.error.empty()) {
      EXPECT_EQ(ok.error(), c.error);
    }
  }
}

TEST(Signature, ReadsStrictDerOnly) {
  // A parsed signature gives r and s as fixed-width bytes, joined end to end, equal to kR followed
  // by kS.
  auto rs = platform::parseDerSignature(unhex(kSignatures[0]));
  ASSERT_TRUE(rs);
  EXPECT_EQ(std::string(rs->begin(), rs->end()), unhex(kR + kS));
  // A short r is padded on the left.
  rs = platform::parseDerSignature(unhex(kSignatures[1]));
  ASSERT_TRUE(rs);
  // The second signature's r has 31 value bytes, so one zero byte is put in front and its first
  // real byte, 0x6b, comes second.
  EXPECT_EQ((*rs)[0], 0);
  EXPECT_EQ((*rs)[1], 0x6b);

  // r is tag, length and 32 bytes, which is 34 bytes. s is tag, length, a zero and 32 bytes, which
  // is 35. Together that is 69, or 0x45, so "3045" would fit exactly and "3046" claims one byte
  // more than is there.
  const std::string ints = "0220" + kR + "022100" + kS;  // 69 bytes
  const struct {
    const char* name;
    std::string hex;
  } bad[] = {
      {"nothing", ""},
      {"a tag alone", "30"},
      {"not a SEQUENCE", "3145" + ints},
      {"a length beyond the end", "3046" + ints},
      {"a long form of a short length", "308145" + ints},
      {"a byte after the INTEGERs", "3046" + ints + "00"},
      {"a negative s", "3006020101020180"},
      {"an s with a needless zero byte", "30070201010202007f"},
      {"an s of no bytes", "300502010102" "00"},
      {"an r of 33 value bytes", "3045022101" + kR + "0220" + kR},
      {"raw r || s", kR + kS},
  };
  for (const auto& b : bad) EXPECT_FALSE(platform::parseDerSignature(unhex(b.hex))) << b.name;
}

TEST(Signature, PublicKeyIsTheUncompressedPointInHex) {
  std::string upper = kSignerKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Spaces around the key and upper-case digits are accepted. The parsed point equals the 65 bytes
  // of the lower-case hex.
  auto k = platform::parseP256PublicKey(" " + upper + "\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(std::string(k->point.begin(), k->point.end()), unhex(kSignerKey));
  // Refused inputs: a plain text word, the key without its 04 prefix, the 02 form with only x, a
  // 05 prefix, a non-hex last digit, and the empty string. Each must give the same error text.
  for (const std::string& bad : {std::string("studio-release-public-key-not-set"), kSignerKey.substr(2),
                                 "02" + kSignerKey.substr(2, 64), "05" + kSignerKey.substr(2),
                                 kSignerKey.substr(0, 129) + "g", std::string()}) {
    auto r = platform::parseP256PublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "not a P-256 public key (130 hexadecimal digits of the uncompressed point, starting with 04)");
  }
}

// PNG stores numbers most significant byte first, so this reads four bytes at `at` that way.
uint32_t bigEndian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(EncodePNG, WritesAn8BitRGBPictureOfTheCropSize) {
  // A 40 x 30 crop out of a 64-pixel-wide RGBA picture.
  const int fullWidth = 64, width = 40, height = 30;
  std::vector<uint8_t> rgba(static_cast<size_t>(fullWidth) * height * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i * 13);
  for (auto use : {platform::PNGUse::Kept, platform::PNGUse::LiveFrame}) {
    // Starting 8 bytes in skips two pixels, and each row advances 64·4 = 256 bytes. So the 40
    // pixels read per row cover columns 2 to 41 of each of the 30 rows.
    auto png = platform::encodePNG(rgba.data() + 8, static_cast<size_t>(fullWidth) * 4, width, height, use);
    ASSERT_TRUE(png) << png.error();
    // 33 bytes are the 8-byte signature plus the IHDR chunk (12 bytes of framing and 13 of data).
    // 12 more are the empty IEND chunk, whose type sits 8 bytes from the end, before its 4-byte
    // check value.
    ASSERT_GT(png->size(), 33u + 12u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian(*png, 16), uint32_t(width));
    EXPECT_EQ(bigEndian(*png, 20), uint32_t(height));
    EXPECT_EQ(int(uint8_t((*png)[24])), 8);  // bit depth
    EXPECT_EQ(int(uint8_t((*png)[25])), 2);  // colour type: RGB, no alpha
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  }
  // A zero stride, width and height must be refused. The use argument is left at its default.
  EXPECT_FALSE(platform::encodePNG(rgba.data(), 0, 0, 0));
}

TEST(Screen, GrabsTheVirtualScreenWhereADisplayIsThere) {
  auto img = platform::grabScreen();
  // Without a display the test is skipped, not failed. Any grab that succeeds must have every
  // alpha byte at 255.
  if (!img) GTEST_SKIP() << "no display: " << img.error();
  ASSERT_GT(img->width, 0);
  ASSERT_GT(img->height, 0);
  ASSERT_EQ(img->rgba.size(), static_cast<size_t>(img->width) * img->height * 4);
  for (size_t i = 3; i < img->rgba.size(); i += 4) ASSERT_EQ(img->rgba[i], 255) << "pixel " << i / 4;
  // The grab encodes like any picture.
  auto png = platform::encodePNG(img->rgba.data(), static_cast<size_t>(img->width) * 4, img->width, img->height,
                                 platform::PNGUse::LiveFrame);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(bigEndian(*png, 16), uint32_t(img->width));

  // Listing works on the same display, repeatedly, each window once.
  for (int round = 0; round < 3; ++round) {
    std::set<uint64_t> handles;
    for (const auto& w : platform::listTopLevelWindows()) {
      EXPECT_NE(w.handle, 0u);
      EXPECT_TRUE(handles.insert(w.handle).second);
      if (w.rectKnown) {
        EXPECT_GE(w.w, 0);
        EXPECT_GE(w.h, 0);
      }
    }
  }
}

}  // namespace
