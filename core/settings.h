// Settings of the build, each with a run-time override by an environment variable.
#pragma once

#include <string>

namespace core {

std::string hubBaseURL();          // MORVA_HUB_URL
std::string gitBaseURL();          // MORVA_GIT_URL
std::string artefactBucket();      // MORVA_TRANSCRIBE_S3_BUCKET
std::string artefactBaseURL();     // MORVA_ARTEFACT_URL
std::string releaseBaseURL();      // MORVA_RELEASE_URL
std::string awsAccountID();        // MORVA_AWS_ACCOUNT_ID
std::string openclaudePackage();   // MORVA_OPENCLAUDE_PACKAGE
std::string hostsFilePath();       // MORVA_HOSTS_FILE
std::string releasePublicKey();    // MORVA_RELEASE_PUBKEY
// Seconds that an outside command run for a caller (the studio's shell, the
// doctor's checks, the identity's version runs) may take before it is stopped
// with everything it started.
long commandTimeLimitSeconds();    // MORVA_COMMAND_TIME_LIMIT

// A whole positive number from an environment variable (at most `max`), or
// `fallback` when it is unset or holds anything else. For the tuning values
// that tests lower (periods, pauses, limits).
long long positiveEnvNumber(const char* name, long long fallback, long long max = 1LL << 53);

// The version the build was made with (the MORVA_VERSION setting of the build).
extern const char* const kVersion;
inline constexpr const char* kProductName = "Morva Team Tool";

}  // namespace core
