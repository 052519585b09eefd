// The Windows program itself: started as the control page's host starts it
// (subprocess mode), it prints its ready line, answers "/health", serves the
// control page on loopback, and stops cleanly on a console control event.
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/win32/text.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::win32::widen;

// The started program; ended and closed however the test ends.
struct Started {
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;  // our end of its merged standard output and error
  Started() = default;
  Started(const Started&) = delete;
  Started(Started&& o) noexcept : pi(o.pi), out(o.out) {
    o.pi = {};
    o.out = nullptr;
  }
  Started& operator=(Started&& o) noexcept {
    std::swap(pi, o.pi);
    std::swap(out, o.out);
    return *this;
  }
  ~Started() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
    }
    if (pi.hThread) CloseHandle(pi.hThread);
    if (out) CloseHandle(out);
  }
};

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Starts the program in a process group of its own, so that a Ctrl+Break
// event can be sent to it alone.
Started start(const std::vector<std::wstring>& args, const std::vector<std::wstring>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = write;
  std::wstring line;
  for (const auto& a : args) line += L"\"" + a + L"\" ";
  std::wstring block;
  for (const auto& e : env) block += e + L'\0';
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* e = ours; *e; e += wcslen(e) + 1) block += std::wstring(e) + L'\0';
    FreeEnvironmentStringsW(ours);
  }
  block += L'\0';
  Started s;
  EXPECT_TRUE(CreateProcessW(args[0].c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &s.pi))
      << GetLastError();
  CloseHandle(write);
  s.out = read;
  return s;
}

// Reads the program's output until `pattern` matches it or it ends.
std::smatch readUntil(HANDLE out, std::string& seen, const std::regex& pattern) {
  std::smatch m;
  char buf[4096];
  DWORD got = 0;
  while (!std::regex_search(seen, m, pattern) && ReadFile(out, buf, sizeof buf, &got, nullptr) && got > 0)
    seen.append(buf, got);
  std::regex_search(seen, m, pattern);
  return m;
}

// The program started in subprocess mode, on a console it shares with the
// test, with a fake hub and a home folder of its own.
class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console control events reach only processes that share a console with
    // the sender: this test gets a console of its own, which the program shares.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);  // this test itself ignores Ctrl+C
    {
      // A free loopback port, given back at once (a server object that never
      // listened would keep its bound socket open).
      SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int len = sizeof addr;
      if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
      closesocket(probe);
    }
    ASSERT_GT(port, 0);
    const std::wstring h = widen(home.path);
    p = start({widen(MORVA_PROGRAM), L"-subprocess", L"-port", std::to_wstring(port)},
              {L"USERPROFILE=" + h, L"APPDATA=" + h + L"\\AppData\\Roaming", L"LOCALAPPDATA=" + h + L"\\AppData\\Local",
               L"MORVA_HUB_URL=" + widen(hub.url()), L"MORVA_GIT_URL=" + widen(hub.url()),
               L"MORVA_RELEASE_URL=" + widen(hub.url())});
    ASSERT_NE(p.out, nullptr);
    std::smatch ready = readUntil(p.out, seen, std::regex(R"(READY port=(\d+) token=([0-9a-f]+)\r?\n)"));
    ASSERT_FALSE(ready.empty()) << seen;
    EXPECT_EQ(std::stoi(ready[1]), port);
  }

  testsupport::FakeHub hub;
  testsupport::TempDir home;
  int port = 0;
  Started p;
  std::string seen;  // the program's output so far
};

TEST_F(WindowsProgram, ServesHealthAndTheControlPageOnLoopback) {
  httplib::Client cl("127.0.0.1", port);
  auto health = cl.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
  EXPECT_NE(health->body.find("\"state\":\"idle\""), std::string::npos) << health->body;
  auto ui = cl.Get("/ui");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->status, 200);
  EXPECT_NE(ui->body.find("<!doctype html>"), std::string::npos);
  auto wrong = cl.Get("/sessions", httplib::Headers{{"X-Morva-Token", "wrong"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(WindowsProgram, StopsCleanlyOnAConsoleControlEvent) {
  // Ctrl+Break to the program's own process group, as a user's console gives.
  // wine's console does not deliver control events to other processes
  // (GenerateConsoleCtrlEvent fails there); only Windows runs this.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, p.pi.dwProcessId)) {
    const DWORD err = GetLastError();
    if (underWine()) GTEST_SKIP() << "console control events are not delivered under wine (error " << err << ")";
    FAIL() << "GenerateConsoleCtrlEvent: error " << err;
  }
  std::smatch stopping = readUntil(p.out, seen, std::regex("Stopping \\(signal\\)\\.\\.\\."));
  EXPECT_FALSE(stopping.empty()) << seen;
  EXPECT_EQ(WaitForSingleObject(p.pi.hProcess, 60000), WAIT_OBJECT_0) << seen;
  DWORD code = 1;
  GetExitCodeProcess(p.pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << seen;
}

}  // namespace
