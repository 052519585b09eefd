/*
 * Reads the build's settings, each replaced at run time by a non-empty environment variable. It
 * also parses whole positive numbers from the environment for tuning values.
 */
#include "core/settings.h"

#include <charconv>

#include "platform/system.h"

namespace core {

const char* const kVersion = MORVA_VERSION_STRING;

namespace {
// An empty variable counts as unset. Trailing slashes are stripped from an override only, so
// "base/" and "base" give the same value; the built-in value is returned as it is.
std::string setting(const char* env, const std::string& builtIn) {
  std::string v = platform::getEnv(env);
  if (v.empty()) return builtIn;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}
}  // namespace

std::string hubBaseURL() { return setting("MORVA_HUB_URL", MORVA_HUB_URL_DEFAULT); }
std::string gitBaseURL() { return setting("MORVA_GIT_URL", MORVA_GIT_URL_DEFAULT); }
std::string artefactBucket() { return setting("MORVA_TRANSCRIBE_S3_BUCKET", MORVA_ARTEFACT_BUCKET_DEFAULT); }
std::string artefactBaseURL() { return setting("MORVA_ARTEFACT_URL", MORVA_ARTEFACT_URL_DEFAULT); }
std::string releaseBaseURL() { return setting("MORVA_RELEASE_URL", MORVA_RELEASE_URL_DEFAULT); }
std::string awsAccountID() { return setting("MORVA_AWS_ACCOUNT_ID", MORVA_AWS_ACCOUNT_ID_DEFAULT); }
std::string openclaudePackage() { return setting("MORVA_OPENCLAUDE_PACKAGE", MORVA_OPENCLAUDE_PACKAGE_DEFAULT); }
// The built-in hosts file path comes from the platform layer rather than from a build setting.
std::string hostsFilePath() { return setting("MORVA_HOSTS_FILE", platform::hostsFile()); }
std::string releasePublicKey() { return setting("MORVA_RELEASE_PUBKEY", MORVA_RELEASE_PUBKEY_DEFAULT); }

long long positiveEnvNumber(const char* name, long long fallback, long long max) {
  const std::string v = platform::getEnv(name);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars accepts no sign or spaces and must consume the whole value. "90" gives 90, while
  // "+90", " 90", "90s", "0", "-5", an overflow or anything above max all give fallback.
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0 || n > max) return fallback;
  return n;
}

long commandTimeLimitSeconds() {
  // Anything but a whole positive number of seconds leaves the built-in limit.
  return static_cast<long>(positiveEnvNumber("MORVA_COMMAND_TIME_LIMIT", MORVA_COMMAND_TIME_LIMIT_DEFAULT, 86400));
}

}  // namespace core
