// Who and where this workstation is: store folder, machine and user names, and
// the personal access token used for the hub and the git server.
#pragma once

#include <expected>
#include <string>

namespace core {

std::string storeDir();
std::string hostname();
std::string detectUser();
std::string firstWord(const std::string& text);

// The hub token at start-up, unchecked; empty when there is none.
std::string readToken();
// What to tell a user who has no hub token: voiced chunks are not transcribed,
// and where the token goes.
std::string hubTokenHelp();
// A token that passes isValidTokenFormat, searched once and kept.
std::string giteaToken();
// Drops the kept token; calls that start afterwards search again.
void resetGiteaTokenCache();
bool isValidTokenFormat(const std::string& token);

// The user's home folder ($HOME).
std::string homeDir();

// The user configuration file written by the token endpoint:
// LOCALAPPDATA (or ~/AppData/Local)/morva-team-tool/config.json.
std::string userConfigPath();
// The store configuration file: <store>/config.json.
std::string storeConfigPath();

// Sets one string key of a JSON configuration file, keeping all other keys;
// creates the folder when needed; replaces the file atomically with `mode`.
// A file that exists but is not a JSON object is left alone and the error
// names it, so no setting is ever lost.
std::expected<void, std::string> setConfigKey(const std::string& path, const std::string& key,
                                              const std::string& value, unsigned mode);
// Reads one string key of a JSON configuration file; empty when absent.
std::string readConfigKey(const std::string& path, const std::string& key);

}  // namespace core
