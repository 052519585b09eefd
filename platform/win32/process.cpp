#include "platform/process.h"
#include "platform/process_backend.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <mutex>

#include "platform/system.h"
#include "platform/windows_command_line.h"
#include "platform/win32/text.h"

namespace platform {

using win32::errorText;
using win32::narrow;
using win32::widen;

namespace {

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// One job for every child that must not outlive this program: the job is
// killed when its last handle closes, which the system does when this
// process ends, however it ends.
HANDLE killOnCloseJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

// A job of one child's own: everything the child starts joins it, and it is
// killed when its handle closes (at the latest when this program ends).
HANDLE newKillOnCloseJob() {
  HANDLE j = CreateJobObjectW(nullptr, nullptr);
  if (!j) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(j);
    return nullptr;
  }
  return j;
}

bool hasSeparator(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

std::wstring lowerW(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The environment block of the child: ours, with the extra "NAME=value"
// entries replacing variables of the same name (names compare without case).
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& x : extra) {
    std::wstring w = widen(x);
    std::wstring name = lowerW(w.substr(0, w.find(L'=', 1)));
    std::erase_if(entries, [&](const std::wstring& e) { return lowerW(e.substr(0, e.find(L'=', 1))) == name; });
    entries.push_back(std::move(w));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

struct Process::Handles {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // ownGroup: the child's own job
  DWORD id = 0;
  HANDLE stdinWrite = nullptr;
  HANDLE stdoutRead = nullptr;
  HANDLE stderrRead = nullptr;
  std::mutex mu;  // guards the stdin handle between writeStdin and closeStdin
};

Process::Process(std::unique_ptr<Handles> h) : h_(std::move(h)) {}

Process::~Process() {
  closeHandle(h_->stdinWrite);
  closeHandle(h_->stdoutRead);
  closeHandle(h_->stderrRead);
  closeHandle(h_->process);
  closeHandle(h_->job);
}

int Process::pid() const { return static_cast<int>(h_->id); }

namespace {
long readPipe(HANDLE h, char* buf, size_t n) {
  if (!h) return -1;
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (ReadFile(h, buf, want, &got, nullptr)) return static_cast<long>(got);
  // The writing end closed: the end of the stream.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}
}  // namespace

long Process::readStdout(char* buf, size_t n) { return readPipe(h_->stdoutRead, buf, n); }
long Process::readStderr(char* buf, size_t n) { return readPipe(h_->stderrRead, buf, n); }

bool Process::writeStdin(const char* data, size_t n) {
  HANDLE h;
  {
    std::lock_guard lock(h_->mu);
    h = h_->stdinWrite;
  }
  if (!h) return false;
  while (n > 0) {
    DWORD wrote = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &wrote, nullptr)) return false;
    data += wrote;
    n -= wrote;
  }
  return true;
}

void Process::closeStdin() {
  std::lock_guard lock(h_->mu);
  closeHandle(h_->stdinWrite);
}

void Process::kill() {
  // The handle keeps the process object alive, so its id cannot be reused
  // while we hold it; terminating an ended process fails harmlessly.
  if (h_->process) TerminateProcess(h_->process, 1);
}

void Process::killGroup() {
  if (h_->job) TerminateJobObject(h_->job, 1);
  kill();
}

int Process::wait() {
  if (!h_->process) return -1;
  WaitForSingleObject(h_->process, INFINITE);
  // Whatever the child left running in its job ends with it.
  if (h_->job) TerminateJobObject(h_->job, 1);
  DWORD code = 0;
  if (!GetExitCodeProcess(h_->process, &code)) return -1;
  return static_cast<int>(code);
}

std::expected<std::unique_ptr<Process>, std::string> startProcess(const std::vector<std::string>& args,
                                                                  const ProcessOptions& opts) {
  if (args.empty()) return std::unexpected("no command");
  std::string path = lookPath(args[0]);
  if (path.empty()) return std::unexpected("exec: \"" + args[0] + "\": executable file not found in %PATH%");

  // Pipes: the child's ends are inherited, ours are not.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr, errRead = nullptr,
         errWrite = nullptr, nul = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&inRead, &inWrite, &outRead, &outWrite, &errRead, &errWrite, &nul}) closeHandle(*h);
  };
  const bool pipeErr = opts.stderrMode == StderrMode::pipe;
  auto makePipe = [&](HANDLE& read, HANDLE& write, bool ourEndIsRead) {
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    return SetHandleInformation(ourEndIsRead ? read : write, HANDLE_FLAG_INHERIT, 0) != 0;
  };
  if ((opts.pipeStdin && !makePipe(inRead, inWrite, false)) || (opts.pipeStdout && !makePipe(outRead, outWrite, true)) ||
      (pipeErr && !makePipe(errRead, errWrite, true))) {
    std::string why = errorText(GetLastError());
    closeAll();
    return std::unexpected(why);
  }
  if (opts.stderrMode == StderrMode::discard) {
    nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) nul = nullptr;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = opts.pipeStdin ? inRead : GetStdHandle(STD_INPUT_HANDLE);
  si.StartupInfo.hStdOutput = opts.pipeStdout ? outWrite : GetStdHandle(STD_OUTPUT_HANDLE);
  switch (opts.stderrMode) {
    case StderrMode::pipe: si.StartupInfo.hStdError = errWrite; break;
    case StderrMode::merge: si.StartupInfo.hStdError = si.StartupInfo.hStdOutput; break;
    case StderrMode::discard: if (nul) { si.StartupInfo.hStdError = nul; break; } [[fallthrough]];
    case StderrMode::inherit: si.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE); break;
  }

  // Only the handles meant for this child are inherited, so that a pipe of
  // another child started at the same time never stays open in this one.
  std::vector<HANDLE> inheritList;
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE && std::find(inheritList.begin(), inheritList.end(), h) == inheritList.end()) {
      DWORD flags = 0;
      // Our own standard handles may not be inheritable; make them so.
      if (GetHandleInformation(h, &flags) && !(flags & HANDLE_FLAG_INHERIT))
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      inheritList.push_back(h);
    }
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = !inheritList.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritList.data(),
                                             inheritList.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveAttrs) si.lpAttributeList = attrs;

  // The command line: the program, then each argument quoted for the child's
  // parser. A batch file runs through cmd.exe, which has rules of its own.
  std::wstring app = widen(path);
  std::string line;
  if (isBatchFile(path)) {
    auto batch = batchCommandLine(path, args);
    if (!batch) {
      if (haveAttrs) DeleteProcThreadAttributeList(attrs);
      closeAll();
      return std::unexpected(batch.error());
    }
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    app = std::wstring(system) + L"\\cmd.exe";
    line = std::move(*batch);
  } else {
    line = windowsCommandLine(args);
  }
  std::wstring wideLine = widen(line);
  std::wstring env = environmentBlock(opts.extraEnv);
  std::wstring dir = widen(opts.workDir);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                (opts.dieWithParent || opts.ownGroup ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), wideLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  closeHandle(inRead);
  closeHandle(outWrite);
  closeHandle(errWrite);
  closeHandle(nul);
  if (!ok) {
    closeAll();
    if (!dir.empty() && (err == ERROR_DIRECTORY || err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) &&
        !std::filesystem::is_directory(std::filesystem::path(dir)))
      return std::unexpected("chdir " + opts.workDir + ": no such file or directory");
    return std::unexpected("fork/exec " + path + ": " + errorText(err));
  }
  // Placed in its job before it runs a single instruction. A job of its own
  // is killed on close as well, so it also serves dieWithParent.
  HANDLE ownJob = opts.ownGroup ? newKillOnCloseJob() : nullptr;
  if (ownJob && !AssignProcessToJobObject(ownJob, pi.hProcess)) closeHandle(ownJob);
  if (opts.dieWithParent && !ownJob) {
    if (HANDLE job = killOnCloseJob()) AssignProcessToJobObject(job, pi.hProcess);
  }
  if (opts.dieWithParent || opts.ownGroup) ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  auto h = std::make_unique<Process::Handles>();
  h->process = pi.hProcess;
  h->job = ownJob;
  h->id = pi.dwProcessId;
  h->stdinWrite = inWrite;
  h->stdoutRead = outRead;
  h->stderrRead = errRead;
  return std::unique_ptr<Process>(new Process(std::move(h)));
}

std::string detail::workDirProblem(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(widen(dir));
  if (!std::filesystem::exists(path, ec)) return "no such file or directory";
  if (!std::filesystem::is_directory(path, ec)) return "not a directory";
  return {};
}

// Closing the handles lets the child run on; the system keeps nothing for it.
void detail::letRun(std::unique_ptr<Process>) {}

std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  // The extensions that make a file a program here (PATHEXT), tried in order
  // when the name has none of them.
  std::vector<std::string> exts;
  {
    std::string pathext = getEnv("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    size_t start = 0;
    while (start <= pathext.size()) {
      size_t end = pathext.find(';', start);
      if (end == std::string::npos) end = pathext.size();
      std::string e = pathext.substr(start, end - start);
      for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!e.empty()) exts.push_back(e);
      start = end + 1;
    }
  }
  auto isFile = [](const std::string& p) {
    DWORD a = GetFileAttributesW(widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  auto find = [&](const std::string& base) -> std::string {
    std::string ext = std::filesystem::path(widen(base)).extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end() && isFile(base)) return base;
    for (const auto& e : exts)
      if (isFile(base + e)) return base + e;
    return {};
  };
  if (hasSeparator(name)) return find(name);
  std::string dirs = getEnv("PATH");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(';', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    if (std::string found = find(dir + name); !found.empty()) return found;
  }
  return {};
}

std::expected<std::string, std::string> executablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::unexpected("GetModuleFileName: " + errorText(GetLastError()));
  buf.resize(n);
  return narrow(buf);
}

std::string replaceProgram(const std::string& exe, const std::vector<std::string>& args) {
  // Windows cannot run another program in this process: the new one starts
  // with our standard streams and environment, and this one ends with its
  // exit code once it ends.
  std::vector<std::string> argv(args);
  if (argv.empty()) argv.push_back(exe);
  argv[0] = exe;
  std::fflush(nullptr);
  auto proc = startProcess(argv);
  if (!proc) return proc.error();
  int code = (*proc)->wait();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
