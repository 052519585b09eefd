#include "platform/system.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/win32/text.h"

namespace platform {

using win32::narrow;
using win32::widen;

std::expected<std::string, std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                               BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return std::unexpected("random source failed");
  return out;
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

std::string osName() { return "windows"; }

std::string archName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#else
  return "386";
#endif
}

namespace {

// Console control events, turned into the signal numbers the rest of the
// program knows: Ctrl+C and Ctrl+Break are an interrupt (2), closing the
// console, logging off and shutting down a termination (15).
std::mutex gSignalMu;
std::condition_variable gSignalCv;
int gSignal = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
  int sig = (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? 2 : 15;
  {
    std::lock_guard lock(gSignalMu);
    if (gSignal == 0) gSignal = sig;
  }
  gSignalCv.notify_all();
  // The system ends the process as soon as this handler returns from a close,
  // log-off or shut-down event: wait here while the program finishes its
  // work (it ends the process itself).
  if (sig == 15) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void blockTerminationSignals() {
  // UTF-8 console lines print as text, not as code-page soup.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int waitTerminationSignal() {
  std::unique_lock lock(gSignalMu);
  gSignalCv.wait(lock, [] { return gSignal != 0; });
  return gSignal;
}

std::expected<void, std::string> openWithDefaultApp(const std::string& target) {
  // The shell's open action, as a double click would do; no command line is
  // parsed, so the target cannot add arguments. The shell answers at once
  // whether it could start a program for the target.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring file = widen(target);
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win32::errorText(GetLastError()));
  return {};
}

bool runEmbeddedWindow(const std::string&, int, int, const std::string&) {
  // This build has no embedded browser (it needs the WebView2 SDK): callers
  // fall back to the default browser.
  return false;
}

void exclusiveListenSocket(std::uintptr_t socket) {
  // No other program may bind the same port while we hold it.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

int lastSocketError() { return WSAGetLastError(); }

// Sockets are not C runtime files here: there is no per-process limit to raise.
void raiseOpenFileLimit() {}

std::string homeDir() {
  if (std::string profile = getEnv("USERPROFILE"); !profile.empty()) return profile;
  std::string drive = getEnv("HOMEDRIVE"), path = getEnv("HOMEPATH");
  return drive.empty() || path.empty() ? std::string() : drive + path;
}

std::string hostsFile() {
  std::string root = getEnv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\drivers\\etc\\hosts";
}

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void setEnv(const char* name, const std::string& value) {
  // Both the C runtime's copy and the system's block (children get the latter).
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const char* name) {
  _wputenv_s(widen(name).c_str(), L"");
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  if (localtime_s(&lt.tm, &t) != 0) {
    gmtime_s(&lt.tm, &t);
    return lt;
  }
  // The offset is what the local wall clock reads minus what UTC reads.
  long long wall = daysFromCivil(lt.tm.tm_year + 1900LL, static_cast<unsigned>(lt.tm.tm_mon + 1),
                                 static_cast<unsigned>(lt.tm.tm_mday)) * 86400LL +
                   lt.tm.tm_hour * 3600LL + lt.tm.tm_min * 60LL + lt.tm.tm_sec;
  lt.offsetSeconds = static_cast<long>(wall - static_cast<long long>(t));
  return lt;
}

}  // namespace platform
