/*
 * Builds the addresses of session artefacts in the artefact bucket and uploads bytes there by
 * running the aws CLI with the bytes on its standard input. Parts are joined with slashes as
 * given, without escaping.
 */
#include "core/artefacts.h"

#include "core/console.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/system.h"

namespace core {

std::string s3ObjectAddress(const std::string& bucket, const std::string& machine, const std::string& sessionID,
                            const std::string& fileName) {
  return "s3://" + bucket + "/" + machine + "/" + sessionID + "/" + fileName;
}

std::vector<std::string> s3UploadArgs(const std::string& address, const std::string& region,
                                      const std::string& contentType) {
  // The source "-" makes the CLI read the object from standard input.
  return {"aws", "s3", "cp", "-", address, "--region", region, "--content-type", contentType};
}

std::string screenshotS3URL(const std::string& machine, const std::string& session, const std::string& fileName) {
  return artefactBaseURL() + "/" + machine + "/" + session + "/screenshots/" + fileName;
}

void uploadToArtefactBucket(const std::string& machine, const std::string& sessionID, const std::string& fileName,
                            const std::string& bytes, const std::string& contentType) {
  // Uploads are best effort: each failure is printed and the function returns with nothing for the
  // caller to check.
  if (platform::lookPath("aws").empty()) {
    sayErr("[s3] aws CLI not found; skip upload");
    return;
  }
  // The environment overrides the configured bucket, and the region falls back to eu-west-1 when
  // none is set.
  std::string bucket = platform::getEnv("MORVA_TRANSCRIBE_S3_BUCKET");
  if (bucket.empty()) bucket = artefactBucket();
  std::string region = platform::getEnv("AWS_DEFAULT_REGION");
  if (region.empty()) region = "eu-west-1";
  std::string address = s3ObjectAddress(bucket, machine, sessionID, fileName);
  auto res = platform::runCommand(s3UploadArgs(address, region, contentType), {.input = bytes});
  if (!res) {
    sayErr("[s3] upload " + address + " failed: " + res.error() + " ");
    return;
  }
  if (res->exitCode != 0)
    sayErr("[s3] upload " + address + " failed: " + strf("exit status %d", res->exitCode) + " " + res->output);
}

}  // namespace core
