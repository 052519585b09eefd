// Workstation repairs that the doctor offers, where they differ by system:
// the resolver cache, the package installer and rights to the hosts file.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

// Empties the resolver cache; the result is ignored (Windows: ipconfig
// /flushdns; Linux: resolvectl flush-caches).
void flushDNSCache();

// Installs ffmpeg with the system's installer and waits. The detail text on
// success; the installer's trimmed output, or why there is none, otherwise.
std::expected<std::string, std::string> installFFmpeg();

// Removes the stale VPN lines from the hosts file with administrator rights
// and waits. The failure text is what the elevated command printed, or why
// this system has no such way.
std::expected<void, std::string> removeStaleHostsElevated(const std::string& hostsPath);

// The command lines behind these repairs, built for every platform so that
// they can be checked everywhere.
inline std::vector<std::string> ipconfigFlushArgs() { return {"ipconfig", "/flushdns"}; }
inline std::vector<std::string> resolvectlFlushArgs() { return {"resolvectl", "flush-caches"}; }
inline std::vector<std::string> wingetFFmpegArgs() {
  return {"winget", "install", "--id", "Gyan.FFmpeg", "--silent", "--accept-package-agreements",
          "--accept-source-agreements"};
}

// "powershell -Command <line>", where the line starts an elevated PowerShell
// that rewrites the hosts file without its stale lines. The script is put in
// single quotes, so its own single quotes are doubled.
inline std::vector<std::string> elevatedHostsCleanupArgs(const std::string& hostsPath) {
  std::string script = "$l = Get-Content '" + hostsPath +
                       "' | Where-Object { $_ -notmatch '^\\s*100\\.\\d+\\.\\d+\\.\\d+\\s' }; Set-Content -Path '" +
                       hostsPath + "' -Value $l -Encoding ASCII -Force";
  std::string quoted;
  for (char c : script) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return {"powershell", "-Command", "Start-Process powershell -Verb RunAs -ArgumentList '-Command','" + quoted + "' -Wait"};
}

}  // namespace platform
