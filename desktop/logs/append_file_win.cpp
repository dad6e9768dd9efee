/*
 * Does the same work as the POSIX side with Windows handles, kept as integers in the AppendFile
 * that owns them. The append-only access right takes the place of O_APPEND. Identity asks the open
 * handle and FileIdentity opens the path briefly, but both end in identityOf, so their results can
 * be compared.
 */
#include "desktop/logs/append_file.h"

#include <windows.h>

#include <algorithm>

#include "common/os_error.h"

namespace dovetun {
namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Result<std::uint64_t> identityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) {
    return Fail(OsError("stat", static_cast<int>(GetLastError())));
  }
  // Joins the two 32-bit halves: high 1 and low 2 give 4294967298. The volume's serial number is
  // then mixed into the upper bits.
  std::uint64_t index =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return (static_cast<std::uint64_t>(information.dwVolumeSerialNumber) << 40) ^ index;
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path) {
  // Append data only: the system then writes each call at the end, whoever else appends. Other
  // copies may read, append, and rename the file for its next generation meanwhile.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure by this value, not by null. The last error alone would mislead, as
  // OPEN_ALWAYS sets it even on success when the file already existed.
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(OsError("open " + path.string(), static_cast<int>(GetLastError())));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file));
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is closed before the other's handle is taken over; the self-check
    // above keeps a self-move from closing its own.
    if (handle != kNone) CloseHandle(handleOf(handle));
    handle = other.handle;
    other.handle = kNone;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle != kNone) CloseHandle(handleOf(handle));
}

Result<> AppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so larger input goes out in pieces of at most 1 GiB: 3 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(handleOf(handle), bytes.data(), chunk, &written, nullptr)) {
      return Fail(OsError("write", static_cast<int>(GetLastError())));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::uint64_t> AppendFile::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handleOf(handle), &size)) {
    return Fail(OsError("stat", static_cast<int>(GetLastError())));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::uint64_t> AppendFile::Identity() const { return identityOf(handleOf(handle)); }

Result<std::uint64_t> FileIdentity(const std::filesystem::path& path) {
  // Asks for attributes only and shares everything, so it can open a log that copies are appending
  // to. OPEN_EXISTING makes a missing file an error instead of creating it, which LogFile relies
  // on to notice a renamed log.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(OsError("stat " + path.string(), static_cast<int>(GetLastError())));
  }
  Result<std::uint64_t> identity = identityOf(file);
  // Closed whether or not the query succeeded; identityOf has already stored its error, so this
  // call cannot overwrite it.
  CloseHandle(file);
  return identity;
}

}  // namespace dovetun
