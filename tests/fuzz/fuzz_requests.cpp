// Fuzzing of request handling and JSON reading.
//
// Each input is raw bytes sent to the real local server (the HTTP library's
// parsing, the Host and token checks, body limits and the feature routes of
// recording, archive and studio on a throw-away home), and the same bytes are
// read as JSON and as path names. After every input the store's files and a
// file beside the store must still be there: no request may remove or leave
// its folder, and nothing may crash (build with the sanitizers to catch memory
// faults).
//
// Without libFuzzer this file is its own driver: it mutates a small corpus of
// valid requests with a fixed seed for MORVA_FUZZ_ITERATIONS inputs (default
// 2000) and ends with "N passed, 0 failed". Built with -DMORVA_LIBFUZZER and
// -fsanitize=fuzzer, LLVMFuzzerTestOneInput is the entry point instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/routes.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/server.h"
#include "core/status.h"
#include "recording/routes.h"
#include "studio/routes.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

struct World {
  std::string home;
  core::Tool tool;
  core::Router router;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::vector<std::string> mustStay;

  World() {
    char tmpl[] = "/tmp/morva-fuzz-XXXXXX";
    home = ::mkdtemp(tmpl);
    platform::setEnv("HOME", home.c_str());
    platform::setEnv("XDG_CONFIG_HOME", (home + "/.config").c_str());
    // Nothing answers here: hub calls fail at once instead of leaving the machine.
    for (const char* v : {"MORVA_HUB_URL", "MORVA_GIT_URL", "MORVA_ARTEFACT_URL", "MORVA_RELEASE_URL"})
      platform::setEnv(v, "http://127.0.0.1:9");
    platform::setEnv("PATH", MORVA_STANDIN_BIN);  // the stand-in audio tool
    tool.store = home + "/.config/morva-transcribe";
    tool.user = "fuzz";
    tool.machine = "fuzzbox";
    tool.sessionToken = kToken;
    tool.updater = std::make_shared<core::updaterState>();
    fs::create_directories(tool.store + "/chunks/s-a");
    fs::create_directories(home + "/morva-ltd/repo/.git");
    write(tool.store + "/sessions.jsonl",
          "{\"category\":\"meeting\",\"session_id\":\"s-a\",\"started_at\":\"2025-03-14T09:30:00+01:00\"}\n");
    write(tool.store + "/chunks/s-a/0001.wav", std::string(44, 'R'));
    write(tool.store + "/dictionary.json", "[]");
    write(home + "/outside.txt", "keep");
    write(home + "/morva-ltd/repo/README.md", "readme");
    mustStay = {tool.store + "/dictionary.json", tool.store + "/chunks", home + "/outside.txt",
                home + "/morva-ltd/repo/README.md"};

    recording::registerRecordingRoutes(router, tool);
    archive::registerArchiveRoutes(router, tool);
    studio::registerStudioRoutes(router, tool, "studio %s %s");
    core::registerCoreRoutes(router, tool, "page %s %s %s %s");
    server = core::makeServer(router, {.maxConnections = 64, .readTimeoutSec = 1});
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    server->wait_until_ready();
  }
  ~World() {
    server->stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static void write(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
};

World& world() {
  static World w;
  return w;
}

// Sends the bytes as one request and reads until the server closes or 2 s pass.
void sendRequest(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8192];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

// The JSON reader and the path rule on the same bytes: whatever parses prints
// back and parses to the same value; whatever passes the rule stays inside.
void checkJSONAndNames(const std::string& bytes) {
  if (auto v = core::parseJSON(bytes)) {
    auto again = core::parseJSON(core::toJSON(*v));
    if (!again || core::toJSON(*again) != core::toJSON(*v)) {
      std::fprintf(stderr, "JSON does not survive a round trip\n");
      std::abort();
    }
  }
  const std::string root = world().tool.store + "/chunks";
  for (size_t start = 0; start < bytes.size(); start += 16) {
    std::string name = bytes.substr(start, 16);
    if (core::checkPathName(name)) {
      auto joined = core::childPath(root, name);
      if (joined && !core::resolvesInside(root, *joined)) {
        std::fprintf(stderr, "a plain name left its folder\n");
        std::abort();
      }
    }
  }
}

void checkWorld() {
  for (const auto& p : world().mustStay) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "%s is gone\n", p.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  sendRequest(world().port, bytes);
  auto body = bytes.find("\r\n\r\n");
  checkJSONAndNames(body == std::string::npos ? bytes : bytes.substr(body + 4));
  checkWorld();
  return 0;
}

#ifndef MORVA_LIBFUZZER

namespace {

std::string request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> seeds() {
  return {
      request("POST", "/sessions/delete", R"({"session_id":"s-a"})"),
      request("POST", "/sessions/retranscribe", R"({"session_id":"s-a"})"),
      request("GET", "/sessions/export?id=s-a", ""),
      request("GET", "/sessions?limit=3", ""),
      request("POST", "/notes/save", R"({"session_id":"s-a","notes_markdown":"x","title":"t"})"),
      request("POST", "/settings", R"({"save_audio":true,"recognizer_lang":"tr-TR"})"),
      request("POST", "/transcribe/text", R"({"utterance_id":1,"text":"hi","state":"final"})"),
      request("GET", "/api/ide/files?repo=repo&path=", ""),
      request("GET", "/api/ide/file?repo=repo&path=README.md", ""),
      request("POST", "/api/ide/file?repo=repo&path=notes.txt", R"({"content":"x"})"),
      request("GET", "/health", ""),
      "POST /audio/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Morva-Token: " + kToken +
          "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n"
          "40\r\n--b\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns-a\r\n--b--\r\n\r\n0\r\n\r\n",
  };
}

const char* const kTokens[] = {"..", "\\u0000", "%00", "/", "\\\\", "[[[[[[[[", "{\"a\":", "\xC0\xAF", "\r\n",
                               "Content-Length: 99999999999\r\n", "Transfer-Encoding: chunked\r\n", "Host: evil\r\n",
                               "\"session_id\":\"..\"", "%2e%2e/", "\x00", "\xff\xfe", "?token=", "0\r\n\r\n"};

std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& corpus) {
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: {  // insert a token
        const char* t = kTokens[rng() % std::size(kTokens)];
        s.insert(at, t[0] ? std::string(t) : std::string(1, '\0'));
        break;
      }
      case 2:  // cut a range
        if (!s.empty()) s.erase(at % s.size(), rng() % 16);
        break;
      case 3:  // repeat a range
        if (!s.empty()) {
          size_t from = rng() % s.size(), len = std::min<size_t>(rng() % 64, s.size() - from);
          std::string piece = s.substr(from, len);
          for (int k = static_cast<int>(rng() % 8); k > 0; --k) s.insert(at, piece);
        }
        break;
      case 4: {  // splice another input's tail
        const std::string& other = corpus[rng() % corpus.size()];
        s = s.substr(0, at) + other.substr(other.empty() ? 0 : rng() % other.size());
        break;
      }
      default:  // random bytes
        for (int k = static_cast<int>(rng() % 8); k > 0; --k) s.insert(s.begin() + static_cast<long>(at), static_cast<char>(rng()));
    }
  }
  return s;
}

}  // namespace

int main() {
  const char* env = std::getenv("MORVA_FUZZ_ITERATIONS");
  const long iterations = env ? std::atol(env) : 2000;
  const char* seedEnv = std::getenv("MORVA_FUZZ_SEED");
  std::mt19937 rng(seedEnv ? static_cast<unsigned>(std::atol(seedEnv)) : 20261215u);
  std::vector<std::string> corpus = seeds();
  for (long i = 0; i < iterations; ++i) {
    std::string input = mutate(corpus[rng() % corpus.size()], rng, corpus);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    // Inputs that kept a well-formed start go back into the corpus.
    if (input.size() < 4096 && input.starts_with("POST ") && corpus.size() < 256) corpus.push_back(input);
    if ((i + 1) % 1000 == 0) std::printf("fuzz: %ld inputs\n", i + 1);
  }
  std::printf("fuzz: %ld inputs, the store and the files beside it intact\n", iterations);
  std::printf("%ld passed, 0 failed\n", iterations);
  return 0;
}

#endif
