/*
 * Unit tests for the update helpers, run with no process and no network. They pin version
 * comparison and the per-platform release file names, and they test the scheme rule for a first
 * fetch and for each redirect hop. They also check how redirect locations resolve, host
 * extraction, digest file parsing, incremental SHA-256, and the update file names beside the
 * executable.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sha256.h"
#include "update/updater.h"

namespace {

// The cases pin down several rules: fields compare as numbers, and a missing field compares equal
// to 0. A suffix or a fourth field does not make a version newer, and a first field of "x" loses
// to nothing. An empty string is never newer. A 20-digit field, too large for 64 bits, must still
// count as newer.
TEST(SemverNewer, ComparesThreeNumericFields) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"4.27.21", "4.27.3", true},  {"4.27.3", "4.27.21", false}, {"4.27", "4.27.0", false},
      {"4.27.0", "4.27", false},    {"4.28.0-rc1", "4.28.0", false}, {"4.28.0-rc1", "4.27.99", true},
      {"5", "4.99.99", true},       {"4.27.21.9", "4.27.21", false}, {"x.1.0", "0.0.9", true},
      {"", "0.0.0", false},         {"99999999999999999999.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(update::semverNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleasePath, PerPlatform) {
  // Windows gets a single .exe name; other platforms add the OS and architecture to the name.
  EXPECT_EQ(update::releasePath("windows", "amd64"), "/team-tool/latest/MorvaTeamTool.exe");
  EXPECT_EQ(update::releasePath("linux", "amd64"), "/team-tool/latest/morva-team-tool-linux-amd64");
  EXPECT_EQ(update::releasePath("linux", "arm64"), "/team-tool/latest/morva-team-tool-linux-arm64");
}

TEST(ReleaseScheme, HttpsOnlyUnlessLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example/team-tool/latest/x", true},
      {"HTTPS://releases.example/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://releases.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"releases.example/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::checkReleaseScheme(c.url).has_value(), c.ok) << c.url;
}

// A hop after the first: https always; plain http only to loopback, and only
// when the fetch started on loopback.
TEST(ReleaseScheme, EveryHopUnderTheSameRule) {
  const struct {
    const char* url;
    const char* first;
    bool ok;
  } cases[] = {
      {"https://cdn.example/x", "https://releases.example/x", true},
      {"https://cdn.example/x", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:9/x", "http://localhost:8080/x", true},
      {"http://localhost/x", "http://[::1]:8080/x", true},
      {"http://cdn.example/x", "http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:9/x", "https://releases.example/x", false},
      {"http://cdn.example/x", "https://releases.example/x", false},
      {"ftp://127.0.0.1/x", "http://127.0.0.1/x", false},
  };
  // The second argument is the location the fetch started from. Plain http passes only when both
  // it and the hop are loopback.
  for (const auto& c : cases) EXPECT_EQ(update::checkReleaseHop(c.url, c.first).has_value(), c.ok) << c.url;
}

// The query of the base is dropped when resolving. A path-relative name replaces the last path
// segment. A base with no path resolves against the root.
TEST(ResolveLocation, AbsoluteHostRelativeAndPathRelative) {
  const std::string base = "http://127.0.0.1:8080/team-tool/latest/file?x=1";
  EXPECT_EQ(update::resolveLocation(base, "https://cdn.example/a"), "https://cdn.example/a");
  EXPECT_EQ(update::resolveLocation(base, "//cdn.example/a"), "http://cdn.example/a");
  EXPECT_EQ(update::resolveLocation(base, "/mirror/a"), "http://127.0.0.1:8080/mirror/a");
  EXPECT_EQ(update::resolveLocation(base, "b?y=2"), "http://127.0.0.1:8080/team-tool/latest/b?y=2");
  EXPECT_EQ(update::resolveLocation("http://127.0.0.1:8080", "b"), "http://127.0.0.1:8080/b");
}

TEST(UrlHostName, StripsSchemeUserPortAndBrackets) {
  EXPECT_EQ(update::urlHostName("https://hub.example"), "hub.example");
  EXPECT_EQ(update::urlHostName("https://u:p@hub.example:8443/a?b"), "hub.example");
  EXPECT_EQ(update::urlHostName("http://[::1]:9/x"), "::1");
  EXPECT_EQ(update::urlHostName("http://127.0.0.1:4000"), "127.0.0.1");
}

// Uppercase hex is lowercased, and a trailing file name is allowed. Empty input, 63 hex digits and
// an HTML error page are refused.
TEST(DigestFile, FirstFieldMustBeSha256Hex) {
  std::string hex = platform::sha256Hex("abc");
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(update::parseDigestFile(hex + "\n").value(), hex);
  EXPECT_EQ(update::parseDigestFile(upper + "  morva-team-tool-linux-amd64\n").value(), hex);
  EXPECT_FALSE(update::parseDigestFile("").has_value());
  EXPECT_FALSE(update::parseDigestFile(hex.substr(1)).has_value());
  EXPECT_FALSE(update::parseDigestFile("<html>not found</html>").has_value());
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  platform::Sha256 h;
  h.update("a", 1);
  h.update("bc", 2);
  EXPECT_EQ(h.hexDigest(), platform::sha256Hex("abc"));
}

TEST(UpdateFiles, NextToTheExecutable) {
  EXPECT_EQ(update::newPath("/opt/m/morva-team-tool"), "/opt/m/morva-team-tool.new");
  EXPECT_EQ(update::downloadPath("/opt/m/morva-team-tool"), "/opt/m/morva-team-tool.new.download");
  EXPECT_EQ(update::oldPath("/opt/m/morva-team-tool"), "/opt/m/morva-team-tool.old");
  // The marker goes in the executable's folder, while the other files take the executable's name
  // plus a suffix.
  EXPECT_EQ(update::markerPath("/opt/m/morva-team-tool"), (std::filesystem::path("/opt/m") / ".update-ready").string());
}

}  // namespace
