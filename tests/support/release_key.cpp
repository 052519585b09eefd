/*
 * Makes a fresh P-256 EC key with the openssl command line in dir_ and keeps its public point as
 * lowercase hex. Signing writes the data to a file and runs openssl dgst over it. Any failed
 * openssl run is reported as a test failure, and its output is then empty.
 */
#include "tests/support/release_key.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/process.h"

namespace testsupport {

namespace {

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"openssl"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  // openssl's standard error is inherited, so its messages appear in the test log.
  auto r = platform::runCommand(cmd, {.stderrMode = platform::StderrMode::inherit});
  EXPECT_TRUE(r && r->exitCode == 0) << "openssl " << args[0] << ": " << (r ? r->output : r.error());
  return r ? r->output : std::string();
}

}  // namespace

ReleaseKey::ReleaseKey() : pem_(dir_ / "release-key.pem") {
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", pem_});
  // The DER SubjectPublicKeyInfo ends with the 65 bytes of the point.
  openssl({"pkey", "-in", pem_, "-pubout", "-outform", "DER", "-out", dir_ / "public.der"});
  std::string der = readFile(dir_ / "public.der");
  static const char* hex = "0123456789abcdef";
  // The last 65 bytes give 130 hex characters. A shorter file is encoded whole.
  for (size_t i = der.size() >= 65 ? der.size() - 65 : 0; i < der.size(); ++i) {
    publicHex_ += hex[static_cast<unsigned char>(der[i]) >> 4];
    publicHex_ += hex[static_cast<unsigned char>(der[i]) & 0xF];
  }
}

std::string ReleaseKey::sign(const std::string& data) const {
  // The shared counter gives each call its own file names, for example data-1 and data-1.sig, so
  // repeated or concurrent calls do not overwrite each other.
  static std::atomic<int> n{0};
  const std::string in = dir_ / ("data-" + std::to_string(++n)), out = in + ".sig";
  writeFile(in, data);
  openssl({"dgst", "-sha256", "-sign", pem_, "-out", out, in});
  return readFile(out);
}

}  // namespace testsupport
