#include "tools/bootstrap.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/release_files.h"
#include "core/console.h"
#include "core/hub.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "tools/agents.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

bool isWindows() { return platform::osName() == "windows"; }

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void makeDirs(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  fs::permissions(p, fs::perms(0755), ec);
}

void removeFile(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes a folder with everything in it; a missing folder is no failure.
bool removeTree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

// Runs a program with its output on this program's console and waits for it;
// the error reads like "exit status 128".
std::expected<void, std::string> runOnConsole(const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  // The clone and the pull never ask for credentials on the console.
  opts.extraEnv = {"GIT_TERMINAL_PROMPT=0"};
  auto proc = platform::startProcess(args, opts);
  if (!proc) return std::unexpected(proc.error());
  int code = (*proc)->wait();
  if (code != 0) return std::unexpected(core::strf("exit status %d", code));
  return {};
}

std::string megabytes(long long bytes) { return core::strf("%.1f MB", static_cast<double>(bytes) / 1e6); }

constexpr const char* kToolMarker = "morva-ltd/bot/cli/vantorell";

}  // namespace

std::string powershellProfileText() {
  return "# === Morva Tools (auto-installed by Team Tool) ===\n"
         "function vantorell { & \"$env:USERPROFILE\\morva-ltd\\bot\\cli\\vantorell\\vantorell.ps1\" @args }\n"
         "function vt { & \"$env:USERPROFILE\\morva-ltd\\bot\\cli\\vantorell\\vantorell.ps1\" @args }\n";
}

std::string bashAddition() {
  return "\n# === Morva Tools (auto-installed by Team Tool) ===\n"
         "export PATH=\"$HOME/morva-ltd/bot/cli/vantorell:$PATH\"\n";
}

std::string ideArchivePath(const std::string& os, const std::string& arch) {
  if (os == "windows") return "/morva-ide/latest/morva-ide-latest.tar.gz";
  return "/morva-ide/latest/morva-ide-" + os + "-" + arch + "-latest.tar.gz";
}

std::string shortcutScript(const std::string& desktop, const std::string& program, const std::string& teamFolder) {
  return core::strf(
      "Set oWS = WScript.CreateObject(\"WScript.Shell\")\n"
      "Set oLink = oWS.CreateShortcut(\"%s\\Morva IDE.lnk\")\n"
      "oLink.TargetPath = \"%s\"\n"
      "oLink.WorkingDirectory = \"%s\"\n"
      "oLink.Description = \"Morva IDE\"\n"
      "oLink.Save",
      desktop.c_str(), program.c_str(), teamFolder.c_str());
}

namespace {

// A value of a desktop entry: backslash, line feed, tab and carriage return escaped.
std::string entryValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: double-quoted with ", `, $ and \ escaped, and
// % doubled (field codes); the result is then escaped as a value.
std::string execArgument(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return entryValue(out + "\"");
}

}  // namespace

std::string desktopEntry(const std::string& program, const std::string& teamFolder) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Morva IDE\n"
         "Comment=Morva IDE\n"
         "Exec=" + execArgument(program) + "\n"
         "Path=" + entryValue(teamFolder) + "\n"
         "Terminal=false\n";
}

void ensureVantorell() {
  const std::string home = core::homeDir();
  if (home.empty()) return;
  const std::string team = home + "/morva-ltd";
  const std::string bot = team + "/bot";
  const std::string toolDir = bot + "/cli/vantorell";
  const std::string configDir = home + "/.vantorell";

  if (!exists(toolDir)) {
    core::sayOut("[vantorell] Bot repo not found \xE2\x80\x94 cloning...");
    const bool teamWasThere = exists(team);
    makeDirs(team);
    auto cloned = runOnConsole({"git", "clone", core::gitBaseURL() + "/morva-ltd/bot.git", bot});
    // A clone without the tool in it (an empty repository) would stand in
    // the way of every later clone: it counts as failed and goes.
    if (cloned && !exists(toolDir)) {
      (void)core::removeChildTree(team, "bot");
      cloned = std::unexpected(std::string("the repository has no cli/vantorell"));
    }
    if (!cloned) {
      // A team folder made only for the clone goes again (when still empty),
      // so that a failed start leaves the home as it found it.
      if (!teamWasThere) {
        std::error_code ec;
        fs::remove(team, ec);
      }
      core::sayErr("[vantorell] Clone failed: " + cloned.error() + " (will retry next startup)");
      return;
    }
    core::sayOut("[vantorell] Bot repo cloned.");
  } else {
    (void)runOnConsole({"git", "-C", bot, "pull", "--ff-only", "origin", "main"});
  }

  if (!exists(configDir + "/api-key")) {
    makeDirs(configDir);
    // The reply is not read; the hub only learns that a workstation asked.
    platform::HttpRequest req;
    req.url = core::hubURL("/api/v1/cli/version");
    req.timeoutMs = 30000;
    req.onData = [](const char*, size_t) { return true; };
    (void)platform::httpDo(req);
    core::sayOut("[vantorell] API key not found. Run: bash ~/morva-ltd/bot/cli/vantorell/setup.sh");
  }

  if (isWindows()) {
    const std::string profile = home + "/Documents/PowerShell/Microsoft.PowerShell_profile.ps1";
    if (!exists(profile)) {
      makeDirs(home + "/Documents/PowerShell");
      if (platform::writeFile(profile, powershellProfileText(), 0644))
        core::sayOut("[vantorell] PowerShell profile created \xE2\x80\x94 'vantorell' command available in new terminals.");
    }
  }

  const std::string bashrc = home + "/.bashrc";
  std::error_code ec;
  if (fs::is_regular_file(bashrc, ec)) {
    if (auto text = platform::readFile(bashrc); text && text->find(kToolMarker) == std::string::npos) {
      if (auto added = platform::appendFile(bashrc, bashAddition()); added)
        core::sayOut("[vantorell] Added to ~/.bashrc \xE2\x80\x94 'vantorell' available in bash.");
      else
        core::sayErr("[vantorell] Cannot add to ~/.bashrc: " + added.error());
    }
  }

  if (platform::lookPath("openclaude").empty()) {
    core::sayOut("[vantorell] Installing OpenClaude...");
    (void)runOnConsole({"npm", "install", "-g", core::openclaudePackage()});
  }

  const std::string marker = configDir + "/.welcomed";
  if (!exists(marker)) {
    makeDirs(configDir);
    (void)platform::writeFile(marker, "1", 0644);
    const std::string page = core::hubURL("/gateway/vantorell-getting-started");
    platform::openWithDefaultApp(page);
    core::sayOut("[vantorell] Getting started: " + page);
  }

  core::sayOut("[vantorell] CLI ready. Run 'vantorell' in any terminal.");
}

void ensureMorvaIDE() {
  const std::string home = core::homeDir();
  if (home.empty()) return;
  const bool windows = isWindows();
  const std::string ideDir = windows ? home + "/AppData/Local/morva-ide" : home + "/.local/share/morva-ide";
  const std::string program = ideDir + (windows ? "/Code.exe" : "/morva-ide");
  if (exists(program)) return;

  // The IDE comes under the updater's rules: https only (every redirect hop
  // too), and a published SHA-256 digest that the archive must match.
  const std::string url = core::releaseBaseURL() + ideArchivePath(platform::osName(), platform::archName());
  if (auto ok = core::checkReleaseScheme(url); !ok) {
    core::sayErr("[morva-ide] Download failed: " + ok.error());
    return;
  }
  platform::HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  head.timeoutMs = 10000;
  auto probe = core::fetchRelease(head);
  if (!probe || probe->status != 200) return;  // nothing published, or offline

  core::sayOut("[morva-ide] Not installed \xE2\x80\x94 downloading from S3...");
  // Download and extraction happen in a folder beside the IDE folder, which
  // takes its place only once the IDE is complete: a failure leaves the IDE
  // folder as it was (so the next start tries again) and removes the rest.
  const std::string staging = ideDir + ".download";
  const std::string extracted = staging + "/ide";
  const std::string archive = staging + "/morva-ide.tar.gz";
  (void)removeTree(staging);
  makeDirs(extracted);
  auto fail = [&](const std::string& line) {
    core::sayErr(line);
    (void)removeTree(staging);
  };
  auto want = core::fetchReleaseDigest(url);
  if (!want) return fail("[morva-ide] Download failed: " + want.error());
  std::FILE* out = std::fopen(archive.c_str(), "wb");
  if (!out) {
    (void)removeTree(staging);
    return;
  }

  // The body goes straight to the file; a line now and then shows progress.
  int status = 0;
  long long total = -1, got = 0;
  bool writeFailed = false;
  platform::Sha256 hasher;
  auto lastLine = std::chrono::steady_clock::now();
  platform::HttpRequest get;
  get.url = url;
  get.timeoutMs = 300000;
  get.onHeaders = [&](int s, const platform::HttpHeaders& headers) {
    status = s;
    for (const auto& [k, v] : headers)
      if (core::toLower(k) == "content-length") total = std::atoll(v.c_str());
  };
  get.onData = [&](const char* data, size_t n) {
    if (status != 200) return false;
    if (std::fwrite(data, 1, n, out) != n) {
      writeFailed = true;
      return false;
    }
    hasher.update(data, n);
    got += static_cast<long long>(n);
    auto now = std::chrono::steady_clock::now();
    if (now - lastLine >= std::chrono::seconds(5)) {
      lastLine = now;
      core::sayOut("  [morva-ide] " + megabytes(got) + (total > 0 ? " of " + megabytes(total) : std::string()) +
                   " downloaded");
    }
    return true;
  };
  auto res = core::fetchRelease(get);
  bool closed = std::fclose(out) == 0;
  if (writeFailed || !closed) return fail("[morva-ide] Download failed: cannot write " + archive);
  if (status != 200 || !res || res->status != 200) {
    // The transport error, or "<nil>" when only the status was wrong.
    const bool statusWrong = (status != 0 && status != 200) || res;
    return fail("[morva-ide] Download failed: " + (statusWrong ? std::string("<nil>") : res.error()));
  }
  if (const std::string digest = hasher.hexDigest(); digest != *want)
    return fail("[morva-ide] Download failed: digest mismatch: the archive's SHA-256 is " + digest + ", " + url +
                ".sha256 says " + *want);

  auto unpacked = runOnConsole({"tar", "xzf", archive, "-C", extracted, "--strip-components=1"});
  if (!unpacked) return fail("[morva-ide] Extract failed: " + unpacked.error());
  const std::string programName = fs::path(program).filename().string();
  if (!exists(extracted + "/" + programName))
    return fail("[morva-ide] Extract failed: the archive holds no " + programName);
  // An IDE folder without the program is what an older, broken install left.
  (void)removeTree(ideDir);
  std::error_code ec;
  fs::rename(extracted, ideDir, ec);
  if (ec) return fail("[morva-ide] Install failed: rename " + extracted + " " + ideDir + ": " + core::errorText(ec));
  (void)removeTree(staging);
  core::sayOut("[morva-ide] Installed at " + ideDir);

  const std::string team = home + "/morva-ltd";
  if (windows) {
    const std::string script = ideDir + "/create-shortcut.vbs";
    if (platform::writeFile(script, shortcutScript(windowsFolder(home + "/Desktop"), windowsFolder(program),
                                                   windowsFolder(team)),
                            0644)) {
      (void)runOnConsole({"cscript", "//nologo", script});
      removeFile(script);
    }
    core::sayOut("[morva-ide] Desktop shortcut created.");
    return;
  }
  makeDirs(home + "/Desktop");
  if (auto w = platform::writeFileAtomic(home + "/Desktop/Morva IDE.desktop", desktopEntry(program, team), 0755); !w) {
    core::sayErr("[morva-ide] Cannot create the desktop shortcut: " + w.error());
    return;
  }
  core::sayOut("[morva-ide] Desktop shortcut created.");
}

}  // namespace tools
