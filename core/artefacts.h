// The artefact bucket: where a session's audio chunks and screenshots go when
// "save to S3" is on, their object and web addresses, and the upload with
// the aws tool.
#pragma once

#include <string>
#include <vector>

namespace core {

// "s3://bucket/machine/session/file".
std::string s3ObjectAddress(const std::string& bucket, const std::string& machine, const std::string& sessionID,
                            const std::string& fileName);
// The aws command line that uploads standard input to `address`.
std::vector<std::string> s3UploadArgs(const std::string& address, const std::string& region,
                                      const std::string& contentType);
// The public web address of an uploaded screenshot.
std::string screenshotS3URL(const std::string& machine, const std::string& session, const std::string& fileName);

// Uploads one object to the artefact bucket with the aws tool; blocks until
// the tool ends and reports failures on the console only.
void uploadToArtefactBucket(const std::string& machine, const std::string& sessionID, const std::string& fileName,
                            const std::string& bytes, const std::string& contentType);

}  // namespace core
