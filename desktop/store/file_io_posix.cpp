#include "desktop/store/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>

#include "common/os_error.h"
#include "desktop/store/file_descriptor_posix.h"

namespace dovetun {
namespace {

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

// The temporary files being written, for a signal that ends the program meanwhile to remove:
// they hold what the saved file holds, keys too, and would stay for good. A few slots: saves of
// the configuration file and of the copies of a broken one.
enum : int { kSlotFree, kSlotClaimed, kSlotReady };
struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  char path[PATH_MAX];
};
TemporarySlot temporarySlots[8];
std::once_flag handlersInstalled;

// Removes the marked files, then ends the program as the signal would have.
void removeTemporariesAndEnd(int signal) {
  for (TemporarySlot& slot : temporarySlots) {
    if (slot.state.load() == kSlotReady) unlink(slot.path);
  }
  // The handler was reset on entry; the signal, blocked until the handler returns, then ends
  // the program.
  raise(signal);
}

// Only for signals left at their default, which end the program: one that the program handles,
// ignores or waits for itself (the runner's stop signals) is left alone.
void installSignalHandlers() {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

// Marks a temporary file's path as being written while it lives; nothing is marked when every
// slot is taken or the path does not fit.
class TemporaryMark {
 public:
  explicit TemporaryMark(const std::string& path) {
    std::call_once(handlersInstalled, installSignalHandlers);
    if (path.size() >= sizeof(TemporarySlot::path)) return;
    for (TemporarySlot& candidate : temporarySlots) {
      int expected = kSlotFree;
      if (!candidate.state.compare_exchange_strong(expected, kSlotClaimed)) continue;
      std::memcpy(candidate.path, path.c_str(), path.size() + 1);
      candidate.state.store(kSlotReady);
      slot = &candidate;
      return;
    }
  }
  ~TemporaryMark() {
    if (slot != nullptr) slot->state.store(kSlotFree);
  }
  TemporaryMark(const TemporaryMark&) = delete;
  TemporaryMark& operator=(const TemporaryMark&) = delete;

 private:
  TemporarySlot* slot = nullptr;
};

// The beginning of the names of path's temporary files.
std::string temporaryPrefix(const std::filesystem::path& path) {
  return path.filename().string() + ".tmp-";
}

// Removes temporary files of path that processes that have ended left behind (a crash, a
// power cut, a signal no handler saw). Their names carry the writer's process id.
void removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = temporaryPrefix(path);
  std::error_code error;
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  for (std::filesystem::directory_iterator next(folder, error), end; !error && next != end;
       next.increment(error)) {
    const std::string name = next->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::size_t dash = name.find('-', prefix.size());
    std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (dash == std::string::npos || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    pid_t writer = static_cast<pid_t>(std::stol(digits));
    if (writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH) {
      unlink(next->path().c_str());
    }
  }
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
  removeStaleTemporaries(path);
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string temporaryName =
      (path.parent_path() /
       (temporaryPrefix(path) + std::to_string(getpid()) + "-" + std::to_string(random())))
          .string();
  // Made with mode 0600, and marked before it exists, so a signal finds it whenever it does.
  TemporaryMark mark(temporaryName);
  FileDescriptor file(
      open(temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0) return Fail(OsError("create " + temporaryName, errno));
  FileStamp stamp;
  auto result = [&]() -> Result<> {
    mode_t bits = mode     ? static_cast<mode_t>(*mode & 0777)
                  : exists ? (existing.st_mode & 07777)
                           : 0644;
    DOVETUN_TRY(writeAll(file.Get(), content, temporaryName));
    if (fsync(file.Get()) != 0) return Fail(OsError("sync " + temporaryName, errno));
    // Its final mode only once the content is complete and about to take the file's place.
    if (fchmod(file.Get(), bits) != 0) return Fail(OsError("chmod " + temporaryName, errno));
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
