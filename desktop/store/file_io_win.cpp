/*
 * Reads, stamps and replaces whole files through the Win32 API. A save goes to a temporary file
 * beside the target, is flushed and closed, and only then moved over the target, so a failure
 * before the move leaves the old file as it was. Stamps for reads and saves come from one helper
 * that works on an open handle; the content hash is added by the callers that have the content.
 * Failures carry either a Windows error code or one of two fixed codes, which the classifying
 * functions near the end recognise.
 */
#include "desktop/store/file_io.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "common/os_error.h"
#include "desktop/store/secure_random.h"

namespace dovetun {
namespace {

// A missing path yields INVALID_FILE_ATTRIBUTES, which has every bit set, so it must be ruled out
// before the folder bit is tested.
bool isFolder(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Sole owner of a Win32 file handle. It cannot be copied, since two owners would close the same
// handle twice.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle(handle) {}
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE Get() const { return handle; }
  bool Valid() const { return handle != INVALID_HANDLE_VALUE; }
  // Closes now and reports whether that worked; the destructor then does nothing.
  bool Close() {
    bool closed = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle;
};

// Takes the calling thread's last error code, so it has to run before another system call replaces
// that code.
Error lastError(const std::string& what) { return OsError(what, static_cast<int>(GetLastError())); }

Result<> writeAll(HANDLE file, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    // WriteFile counts in a DWORD, so large content goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr)) {
      return Fail(lastError("write " + name));
    }
    content.remove_prefix(written);
  }
  return {};
}

// Whether a failed replace may be another program holding the file for a moment (a virus
// scanner, a sync tool) without letting it be deleted.
bool mayBeHeldBriefly(DWORD code) {
  // A lasting denial gives the same access code as a brief one, so it too is reported only after
  // the retries run out.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Replaces to with from, trying again for about two seconds while the target is held by another
// program.
bool replaceRetrying(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD pauseMs = 10;
  // The pauses run 10, 20, 40, 80, 160 and then 250 ms each. After twelve of them 2060 ms have
  // been waited, and the thirteenth failed attempt is the last.
  for (DWORD waitedMs = 0;; waitedMs += pauseMs, pauseMs = std::min<DWORD>(pauseMs * 2, 250)) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    DWORD code = GetLastError();
    if (!mayBeHeldBriefly(code) || waitedMs >= 2000) {
      // The caller reads the reason through GetLastError, so the code of the failed move is put
      // back.
      SetLastError(code);
      return false;
    }
    Sleep(pauseMs);
  }
}

// The beginning of the names of path's temporary files.
std::wstring temporaryPrefix(const std::filesystem::path& path) {
  return path.filename().native() + L".tmp-";
}

// A temporary file's path beside path; its name holds this process's id.
std::filesystem::path temporaryPath(const std::filesystem::path& path) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::array<std::byte, 4> bytes;
  FillRandom(bytes);
  std::wstring suffix = temporaryPrefix(path) + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (std::byte byte : bytes) {
    suffix += static_cast<wchar_t>(kHexDigits[std::to_integer<unsigned>(byte) >> 4]);
    suffix += static_cast<wchar_t>(kHexDigits[std::to_integer<unsigned>(byte) & 0xF]);
  }
  return path.parent_path() / suffix;
}

// Whether no process has the id any longer. One that cannot be opened for another reason (another
// user's) is taken to live.
bool processEnded(DWORD id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD exitCode = 0;
  // An ended process can still be opened while someone holds a handle to it, so the exit code
  // decides.
  bool ended = GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
  CloseHandle(process);
  return ended;
}

// Removes temporary files of path that ended processes left behind (a crash, a process ended
// from outside). Their names carry the writer's process id.
void removeStaleTemporaries(const std::filesystem::path& path) {
  const std::wstring prefix = temporaryPrefix(path);
  std::error_code error;
  std::filesystem::path folder = path.parent_path().empty() ? L"." : path.parent_path();
  // A folder that cannot be listed ends the loop quietly: the clean-up must not stop a save.
  for (std::filesystem::directory_iterator next(folder, error), end; !error && next != end;
       next.increment(error)) {
    const std::wstring name = next->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    std::size_t dash = name.find(L'-', prefix.size());
    std::wstring digits = name.substr(prefix.size(), dash - prefix.size());
    // Only names of the form prefix, digits, dash are considered. The limit of ten digits, the
    // length of the largest DWORD, also keeps stoull from throwing.
    if (dash == std::wstring::npos || digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
      continue;
    }
    DWORD writer = static_cast<DWORD>(std::stoull(digits));
    // This process's own files are skipped, since another of its threads may be writing one now.
    if (writer != GetCurrentProcessId() && processEnded(writer)) DeleteFileW(next->path().c_str());
  }
}

// The error codes that mark a file not to be read whole.
const std::error_code kNotRegular = std::make_error_code(std::errc::invalid_argument);
const std::error_code kTooLarge = std::make_error_code(std::errc::file_too_large);

// Fills everything but the hash. Both times are in units of 100 ns, so MayChangeUnseen can
// subtract them.
Result<FileStamp> stampOfHandle(HANDLE file, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return Fail(lastError("stat " + name));
  FileStamp stamp;
  stamp.device = information.dwVolumeSerialNumber;
  // Windows gives 64-bit values in two halves: a high half of 2 and a low half of 5 make
  // 0x200000005.
  stamp.inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  stamp.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  stamp.modified =
      static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                information.ftLastWriteTime.dwLowDateTime);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  stamp.takenAt =
      static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  return stamp;
}

// Shares reading, writing and deletion, so that looking at a file does not keep other programs
// from changing or replacing it. A folder fails to open here, as it would need
// FILE_FLAG_BACKUP_SEMANTICS.
FileHandle openForReading(const std::filesystem::path& path) {
  return FileHandle(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

bool MayChangeUnseen(const FileStamp& stamp) {
  // In units of 100 ns; FAT keeps only even seconds.
  constexpr std::int64_t kCoarsest = 20'000'000;
  // A file modified 1 s before its stamp gives 10,000,000 and returns true; 3 s gives 30,000,000
  // and returns false. A modification time ahead of the clock gives a negative difference, hence
  // true.
  return stamp.takenAt - stamp.modified < kCoarsest;
}

// The standard promises equal std::hash results only within one run of a program, so the value is
// not one to store.
std::size_t ContentHash(std::string_view content) { return std::hash<std::string_view>{}(content); }

Result<FileContent> ReadStampedFile(const std::filesystem::path& path) {
  FileHandle file = openForReading(path);
  if (!file.Valid()) return Fail(lastError("open " + path.string()));
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
    return Fail(Error("read " + path.string() + ": not a regular file", kNotRegular));
  }
  // Taken before the content is read: taken afterwards, it could pair old content with the time of
  // a newer write.
  auto stamp = stampOfHandle(file.Get(), path.string());
  if (!stamp) return Fail(std::move(stamp).error());
  if (stamp->size > kMaxReadSize) {
    return Fail(Error("read " + path.string() + ": larger than 64 MiB", kTooLarge));
  }
  FileContent content{.text = {}, .stamp = *stamp};
  char buffer[16384];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &count, nullptr)) {
      return Fail(lastError("read " + path.string()));
    }
    if (count == 0) break;
    content.text.append(buffer, count);
    // The file may grow while it is read.
    if (content.text.size() > kMaxReadSize) {
      return Fail(Error("read " + path.string() + ": larger than 64 MiB", kTooLarge));
    }
  }
  content.stamp.hash = ContentHash(content.text);
  return content;
}

Result<FileStamp> StampOf(const std::filesystem::path& path) {
  FileHandle file = openForReading(path);
  if (!file.Valid()) return Fail(lastError("stat " + path.string()));
  return stampOfHandle(file.Get(), path.string());
}

bool IsMissingFile(const Error& error) {
  std::error_code code = error.Code();
  // The category is compared as well, because the same numbers mean other errors in other
  // categories.
  return code.category() == std::system_category() &&
         (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND ||
          code.value() == ERROR_BAD_NETPATH);
}

bool IsUnreadableKind(const Error& error) {
  return error.Code() == kNotRegular || error.Code() == kTooLarge;
}

// The mode is ignored here. A target that does not exist yet is created by the final move.
Result<FileStamp> WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                      std::optional<unsigned>) {
  if (isFolder(path)) {
    return Fail(Error("replace " + path.string() + ": not a regular file", kNotRegular));
  }
  removeStaleTemporaries(path);
  std::filesystem::path temporary = temporaryPath(path);
  std::string temporaryName = temporary.string();
  // CREATE_NEW refuses a name already in use, and the zero share mode keeps others from opening
  // the file while it is incomplete.
  FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return Fail(lastError("create " + temporaryName));
  auto result = [&]() -> Result<> {
    DOVETUN_TRY(writeAll(file.Get(), content, temporaryName));
    // Flushed before the move, so the target's name does not come to stand for content that has
    // not reached the disk.
    if (!FlushFileBuffers(file.Get())) return Fail(lastError("sync " + temporaryName));
    // The handle shares nothing, so the move would fail while it is open.
    if (!file.Close()) return Fail(lastError("close " + temporaryName));
    if (!replaceRetrying(temporary, path)) {
      return Fail(lastError("rename " + temporaryName + " " + path.string()));
    }
    return {};
  }();
  if (!result) {
    // A failed write or flush leaves the handle open, and the file could not be deleted until it
    // is closed.
    if (file.Valid()) file.Close();
    DeleteFileW(temporary.c_str());
    return Fail(std::move(result).error());
  }
  // The stamp as a later read sees it (the last write time may settle only at close).
  FileStamp stamp = StampOf(path).value_or(FileStamp{});
  stamp.hash = ContentHash(content);
  return stamp;
}

// Answers the same for any path without looking at it, even one that does not exist.
Result<unsigned> FileMode(const std::filesystem::path&) { return 0600u; }

// Replaces an existing target file, in a single attempt without the retries that a save makes.
Result<> RenameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(lastError("rename " + from.string() + " " + to.string()));
  }
  return {};
}

Result<> MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty() || isFolder(folder)) return {};
  std::filesystem::path parent = folder.parent_path();
  // Parents come first: for C:\a\b\c with only C:\a present, b is made and then c. A root is its
  // own parent, so the comparison ends the recursion there.
  if (!parent.empty() && parent != folder) DOVETUN_TRY(MakeFolders(parent));
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  // Another process may have made the folder since the first check, which counts as success; a
  // plain file of that name does not.
  if (code == ERROR_ALREADY_EXISTS && isFolder(folder)) return {};
  return Fail(OsError("mkdir " + folder.string(), static_cast<int>(code)));
}

}  // namespace dovetun
