// Operating-system facilities other than processes, files and HTTP.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace platform {

// Cryptographically secure random bytes.
std::expected<std::string, std::string> randomBytes(size_t n);

// The operating system's host name as it reports it.
std::string hostName();

// The running platform in the style "linux", "darwin", "windows".
std::string osName();
// The running architecture in the style "amd64", "arm64".
std::string archName();

// Termination signals (interrupt and terminate). blockTerminationSignals must be
// called before any thread starts so that only waitTerminationSignal sees them.
void blockTerminationSignals();
// Blocks until an interrupt or termination signal arrives; returns its number.
int waitTerminationSignal();

// Opens a URL or a file with the desktop's default handler and does not wait
// for that program. Fails, with the reason, when the desktop could not start
// a program for the target (no opener, no program for the type).
std::expected<void, std::string> openWithDefaultApp(const std::string& target);

// The embedded browser window. Returns false when no window could be created
// (this build has no embedded browser); true after the user closed it.
bool runEmbeddedWindow(const std::string& title, int width, int height, const std::string& url);

// Socket options for a listening socket that no other program may share
// (address reuse after a restart, but no port sharing). `socket` is the
// system's socket handle.
void exclusiveListenSocket(std::uintptr_t socket);

// The error number of the last failed socket call on this thread.
int lastSocketError();

// Raises the soft limit of open files to the hard limit (each connection of
// the local server holds one).
void raiseOpenFileLimit();

// The user's home folder (HOME; on Windows USERPROFILE), or empty.
std::string homeDir();

// The system's hosts file.
std::string hostsFile();

// Environment variable or empty.
std::string getEnv(const char* name);
// Sets an environment variable of this process (and of the children it starts).
void setEnv(const char* name, const std::string& value);
// Removes an environment variable of this process.
void unsetEnv(const char* name);

}  // namespace platform

#include <ctime>

namespace platform {

// Broken-down local time of a Unix time and the zone's offset from UTC in seconds.
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
LocalTime localTime(std::time_t t);

}  // namespace platform
