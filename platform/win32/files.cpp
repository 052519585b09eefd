/*
 * File operations on Windows: appending, replacing a file through a temporary and a rename, plain
 * overwriting, reading at most a given number of bytes, and sweeping away old temporaries. Each
 * path is widened before the wide-character call, and each open uses kShareAll. Failures are
 * phrased by err() as operation, path and cause. The temporaries that writeFileAtomic names
 * "<name>.tmp-" plus six characters are exactly what removeStaleTempFiles deletes once they are a
 * minute old. The unnamed unsigned parameters are ignored here.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/system.h"
#include "platform/win32/text.h"

namespace platform {

using win32::widen;

namespace {

// "open C:\x: the system cannot find the file specified": the operation, the
// path and the cause.
std::string err(const std::string& op, const std::string& path, DWORD code) {
  std::string cause = win32::errorText(code);
  // Lowers the first letter so the system text reads as a clause after the colon. An empty text
  // leaves just "op path: ".
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return op + " " + path + ": " + cause;
}

// Every file is opened so that others may read, write, rename and delete it
// meanwhile, as POSIX files behave.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool writeAll(HANDLE h, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  // Loops because WriteFile may write less than asked. Each call is capped at 2^30 bytes so the
  // count fits a DWORD.
  while (left > 0) {
    DWORD wrote = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &wrote, nullptr)) return false;
    p += wrote;
    left -= wrote;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> appendFile(const std::string& path, const std::string& data, unsigned) {
  // Append-only access: the system places every write at the end of the file
  // in one piece, so a record is never interleaved with another writer's.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(err("open", path, GetLastError()));
  DWORD wrote = 0;
  // Empty data skips WriteFile, so ok is true and wrote stays 0, which matches the size check
  // below.
  BOOL ok = data.empty() || WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr);
  // The error is read before CloseHandle, which could otherwise replace it.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(err("write", path, e));
  if (wrote != data.size()) return std::unexpected("write " + path + ": short write");
  return {};
}

std::expected<void, std::string> writeFileAtomic(const std::string& path, const std::string& data, unsigned) {
  // The same temporary name pattern as elsewhere: "<name>.tmp-" and six
  // random characters, created only when no such file exists.
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD e = 0;
  // Tries up to 100 names. Only a name clash (ERROR_FILE_EXISTS) tries again; any other failure
  // stops the loop and is reported with that name.
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    auto rnd = randomBytes(6);
    if (!rnd) return std::unexpected(rnd.error());
    tmp = path + ".tmp-";
    // Each random byte becomes one of the 62 letters and digits.
    for (unsigned char c : *rnd) tmp += kChars[c % 62];
    h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    e = GetLastError();
    if (h == INVALID_HANDLE_VALUE && e != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(err("open", tmp, e));
  // The flush puts the data on disk before the rename makes it visible under `path`. On failure
  // the temporary is deleted so nothing partial is left.
  if (!writeAll(h, data) || !FlushFileBuffers(h)) {
    e = GetLastError();
    CloseHandle(h);
    DeleteFileW(widen(tmp).c_str());
    return std::unexpected(err("write", tmp, e));
  }
  CloseHandle(h);
  if (!MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    e = GetLastError();
    DeleteFileW(widen(tmp).c_str());
    return std::unexpected(err("rename", path, e));
  }
  return {};
}

// CREATE_ALWAYS truncates an existing file first, so a reader can see it empty or half written.
std::expected<void, std::string> writeFile(const std::string& path, const std::string& data, unsigned) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(err("open", path, GetLastError()));
  bool ok = writeAll(h, data);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(err("write", path, e));
  return {};
}

std::expected<std::string, std::string> readFilePrefix(const std::string& path, size_t maxBytes, bool& more) {
  more = false;
  // A directory is reported with its own message before any open is tried.
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES &&
      (GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected("read " + path + ": is a directory");
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(err("open", path, GetLastError()));
  // Pipes, consoles and other devices are refused; only disk files are read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit tells whether the file goes on.
    size_t want = sizeof buf;
    // Example: with maxBytes 10 and a longer file, want is 11, out reaches 11 bytes, and it is cut
    // back to 10 with more = true. With SIZE_MAX the +1 would wrap around, so the whole buffer is
    // asked for instead.
    if (maxBytes != SIZE_MAX) want = std::min(want, maxBytes - out.size() + 1);
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(want), &got, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return std::unexpected(err("read", path, e));
    }
    if (got == 0) break;
    out.append(buf, got);
    if (out.size() > maxBytes) {
      out.resize(maxBytes);
      more = true;
      break;
    }
  }
  CloseHandle(h);
  return out;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  bool more = false;
  return readFilePrefix(path, SIZE_MAX, more);
}

int removeStaleTempFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(widen(folder)), ec);
  // A folder that cannot be listed counts as nothing removed.
  if (ec) return 0;
  int removed = 0;
  // A temporary written less than a minute ago may belong to a writeFileAtomic still running, so
  // it is kept.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& entry : it) {
    std::string name = win32::narrow(entry.path().filename().wstring());
    size_t at = name.rfind(".tmp-");
    // The 11 characters are ".tmp-" plus six. The at == 0 test skips names that consist of the
    // suffix alone.
    if (at == std::string::npos || at == 0 || name.size() - at != 11) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto when = entry.last_write_time(ec);
    if (ec || when > cutoff) continue;
    // Only files actually removed are counted; failures are passed over silently.
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace platform
