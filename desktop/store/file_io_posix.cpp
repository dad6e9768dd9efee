/*
 * Reads whole files together with a stamp of their state, and replaces files so that a reader
 * finds either the old content or the finished new one, using POSIX calls. Reads and writes build
 * their stamps through the same helper and hash, so a write's stamp can be compared with that of a
 * later read. A write resolves links first, then fills a temporary file and renames it into place.
 * Failures come back as values whose codes the two error predicates sort.
 */
#include "desktop/store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "common/os_error.h"

namespace dovetun {
namespace {

// Owns one descriptor, so early returns need no cleanup of their own. A negative value, as a
// failed open gives, means nothing is held. Copying is forbidden because two owners would close
// the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor(descriptor) {}
  ~FileDescriptor() {
    if (descriptor >= 0) close(descriptor);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return descriptor; }
  // Closes now and reports the failure; the destructor then does nothing.
  int Close() {
    int result = close(descriptor);
    // Cleared even when close fails: the number may already belong to another open file, which a
    // second close would hit.
    descriptor = -1;
    return result;
  }

 private:
  int descriptor;
};

Result<> writeAll(int descriptor, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    // The system may take fewer bytes than offered: of 10000 bytes with 4096 taken, the next round
    // offers 5904. An interrupted call wrote nothing and is repeated.
    ssize_t written = write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write " + name, errno));
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// The error codes that mark a file not to be read whole.
const std::error_code kNotRegular = std::make_error_code(std::errc::invalid_argument);
const std::error_code kTooLarge = std::make_error_code(std::errc::file_too_large);

FileStamp stampFromStatus(const struct stat& status) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.inode = static_cast<std::uint64_t>(status.st_ino);
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.modified =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  stamp.takenAt = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return stamp;
}

// Follows a chain of symbolic links to the path of the file it finally names (which need not
// exist). A path that is no link is returned as it is.
Result<std::filesystem::path> finalTarget(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status;
    // A missing path ends the walk too, so writing through a dangling link creates the file that
    // the link names.
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return Fail(OsError("readlink " + path.string(), error.value()));
    // A relative target counts from the link's own folder: /a/link naming ../b/file becomes
    // /a/../b/file.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return Fail(OsError("resolve " + path.string(), ELOOP));
}

}  // namespace

bool MayChangeUnseen(const FileStamp& stamp) {
  // File times come from a clock that ticks coarsely, and some file systems keep only even
  // seconds.
  constexpr std::int64_t kCoarsest = 2'000'000'000;
  // A file modified at 10.0 s and stamped at 11.5 s is still unsettled; stamped at 12.0 s the
  // difference is exactly the limit and it counts as settled. A modification time in the future
  // gives a negative difference, hence unsettled.
  return stamp.takenAt - stamp.modified < kCoarsest;
}

std::size_t ContentHash(std::string_view content) { return std::hash<std::string_view>{}(content); }

Result<FileContent> ReadStampedFile(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return Fail(OsError("open " + path.string(), errno));
  // Asks the open descriptor, not the path, so the checks, the stamp and the bytes concern one
  // file even if the name is replaced meanwhile.
  struct stat status;
  if (fstat(file.Get(), &status) != 0) return Fail(OsError("read " + path.string(), errno));
  // A folder is a plain read failure, in the system's words.
  if (S_ISDIR(status.st_mode)) return Fail(OsError("read " + path.string(), EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return Fail(Error("read " + path.string() + ": not a regular file", kNotRegular));
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxReadSize) {
    return Fail(Error("read " + path.string() + ": larger than 64 MiB", kTooLarge));
  }
  // Stamped before the first read, so that a write landing during the loop leaves the file with
  // newer stamps than the ones kept here.
  FileContent content{.text = {}, .stamp = stampFromStatus(status)};
  char buffer[16384];
  for (;;) {
    ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read " + path.string(), errno));
    }
    content.text.append(buffer, static_cast<size_t>(count));
    // The file may grow while it is read.
    if (content.text.size() > kMaxReadSize) {
      return Fail(Error("read " + path.string() + ": larger than 64 MiB", kTooLarge));
    }
  }
  content.stamp.hash = ContentHash(content.text);
  return content;
}

Result<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return Fail(OsError("stat " + path.string(), errno));
  return stampFromStatus(status);
}

bool IsMissingFile(const Error& error) {
  return error.Code() == std::error_code(ENOENT, std::system_category());
}

bool IsUnreadableKind(const Error& error) {
  return error.Code() == kNotRegular || error.Code() == kTooLarge;
}

Result<FileStamp> WriteFileAtomically(const std::filesystem::path& linkOrFile,
                                      std::string_view content, std::optional<unsigned> mode) {
  auto target = finalTarget(linkOrFile);
  if (!target) return Fail(std::move(target).error());
  const std::filesystem::path& path = *target;
  struct stat existing;
  bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    return Fail(Error("replace " + path.string() + ": not a regular file", kNotRegular));
  }
  // Placed beside the target because rename cannot cross file systems. mkostemp fills in the X
  // characters in place, so temporaryName then holds the real name for the rename and the unlink.
  std::string temporaryName = path.string() + ".tmp-XXXXXX";
  FileDescriptor file(mkostemp(temporaryName.data(), O_CLOEXEC));
  if (file.Get() < 0) return Fail(OsError("create " + temporaryName, errno));
  FileStamp stamp;
  auto result = [&]() -> Result<> {
    mode_t bits = mode     ? static_cast<mode_t>(*mode & 0777)
                  : exists ? (existing.st_mode & 07777)
                           : 0644;
    // mkostemp creates the file as 0600, and fchmod ignores the umask. So a given mode of 0600, a
    // replaced file's 0640 or the default 0644 is set as chosen, before any content is written.
    if (fchmod(file.Get(), bits) != 0) return Fail(OsError("chmod " + temporaryName, errno));
    DOVETUN_TRY(writeAll(file.Get(), content, temporaryName));
    // Must come before the rename; otherwise a crash could leave the final name on a file whose
    // data never reached the disk.
    if (fsync(file.Get()) != 0) return Fail(OsError("sync " + temporaryName, errno));
    struct stat written;
    if (fstat(file.Get(), &written) != 0) return Fail(OsError("stat " + temporaryName, errno));
    // A rename keeps these; the stamp is the one that a later read sees.
    stamp = stampFromStatus(written);
    stamp.hash = ContentHash(content);
    if (file.Close() != 0) return Fail(OsError("close " + temporaryName, errno));
    if (rename(temporaryName.c_str(), path.c_str()) != 0) {
      return Fail(OsError("rename " + temporaryName + " " + path.string(), errno));
    }
    return {};
  }();
  if (!result) {
    unlink(temporaryName.c_str());
    return Fail(std::move(result).error());
  }
  // Make the rename itself last across a crash; the new content is complete either way.
  FileDescriptor folder(open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) fsync(folder.Get());
  return stamp;
}

Result<unsigned> FileMode(const std::filesystem::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return Fail(OsError("stat " + path.string(), errno));
  return static_cast<unsigned>(status.st_mode & 0777);
}

Result<> RenameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Fail(OsError("rename " + from.string() + " " + to.string(), errno));
  }
  return {};
}

Result<> MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& step : folder) {
    partial /= step;
    // For /home/u/cfg this tries /, /home, /home/u and then the whole path. EEXIST is also given
    // for a plain file, which is why the folder check follows the loop.
    if (mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(OsError("mkdir " + partial.string(), errno));
  }
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return Fail(OsError("mkdir " + folder.string(), errno));
  if (!S_ISDIR(status.st_mode)) return Fail(OsError("mkdir " + folder.string(), ENOTDIR));
  return {};
}

}  // namespace dovetun
