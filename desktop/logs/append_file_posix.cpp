/*
 * Appends to a file through a descriptor opened with O_APPEND, so the kernel moves each write to
 * the current end. The object owns the descriptor, and a move leaves kNone behind so that it is
 * closed once. Identity and FileIdentity share one formula, which lets LogFile compare them to
 * notice that the path now names another file.
 */
#include "desktop/logs/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace dovetun {
namespace {

std::uint64_t identityOf(const struct stat& status) {
  // Device 1 and inode 5 give 2^40 + 5 = 1099511627781.
  return (static_cast<std::uint64_t>(status.st_dev) << 40) ^
         static_cast<std::uint64_t>(status.st_ino);
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path) {
  int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return Fail(OsError("open " + path.string(), errno));
  // Owned from here on, so a failing fchmod still closes the descriptor.
  AppendFile file(descriptor);
  // The mode given to open applies only to a file it creates; this also narrows an existing one.
  if (fchmod(descriptor, 0600) != 0) return Fail(OsError("open " + path.string(), errno));
  return file;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle != kNone) close(static_cast<int>(handle));
    handle = other.handle;
    other.handle = kNone;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle != kNone) close(static_cast<int>(handle));
}

Result<> AppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(static_cast<int>(handle), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Fail(OsError("write", errno));
    // The rest of a short write goes out in another call, at whatever is then the end; LogFile's
    // lock keeps other copies out in between.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::uint64_t> AppendFile::Size() const {
  struct stat status;
  if (fstat(static_cast<int>(handle), &status) != 0) return Fail(OsError("stat", errno));
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::uint64_t> AppendFile::Identity() const {
  struct stat status;
  if (fstat(static_cast<int>(handle), &status) != 0) return Fail(OsError("stat", errno));
  return identityOf(status);
}

Result<std::uint64_t> FileIdentity(const std::filesystem::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return Fail(OsError("stat " + path.string(), errno));
  return identityOf(status);
}

}  // namespace dovetun
