/*
 * Places the runs and claims folders under $XDG_RUNTIME_DIR, makes and checks them, and replaces
 * files inside them. checkStatus holds the one rule for an acceptable folder; it judges what lstat
 * says of a path or what fstat says of an opened folder. WriteRunsFile does not create the folder,
 * so MakeRunsFolder has to come first, but it repeats the check on the descriptor it writes
 * through.
 */
#include "desktop/live/runs_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/os_error.h"
#include "desktop/store/file_descriptor_posix.h"

namespace dovetun {
namespace {

Result<> checkStatus(const std::filesystem::path& folder, const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return Fail(OsError("runs folder " + folder.string(), ENOTDIR));
  if (status.st_uid != geteuid()) {
    return Fail("runs folder " + folder.string() + ": not this user's own");
  }
  // Only write bits count: 0755 passes, 0775 is refused. MakeRunsFolder later narrows the first to
  // 0700 but never repairs the second.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("runs folder " + folder.string() + ": writable by group or others");
  }
  return {};
}

// The random number keeps writers of the same name apart; should two still meet, O_EXCL makes the
// later one fail instead of sharing the file.
std::string temporaryName(const std::string& name) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return "." + name + ".tmp-" + std::to_string(generator());
}

}  // namespace

std::filesystem::path RunsFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset, since it would otherwise give a path relative to the working
  // directory.
  if (runtime == nullptr || *runtime == '\0') return {};
  return std::filesystem::path(runtime) / "dovetun-client";
}

std::filesystem::path ClaimsFolder() {
  std::filesystem::path runs = RunsFolder();
  if (runs.empty()) return {};
  return runs.parent_path() / "dovetun-client-claims";
}

Result<> MakeRunsFolder(const std::filesystem::path& folder) {
  // An existing entry is no error here, as CheckRunsFolder judges it below. Only a missing parent
  // leads to the second attempt.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return Fail(OsError("mkdir " + folder.string(), errno));
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return Fail(OsError("mkdir " + folder.parent_path().string(), error.value()));
    // Another copy may have made the folder since the first attempt, so EEXIST is accepted again.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(OsError("mkdir " + folder.string(), errno));
    }
  }
  // Must come before chmod, which follows links and would change the mode of a link's target.
  DOVETUN_TRY(CheckRunsFolder(folder));
  // A folder made before it was kept to its owner only.
  if (chmod(folder.c_str(), 0700) != 0) return Fail(OsError("chmod " + folder.string(), errno));
  return {};
}

Result<> CheckRunsFolder(const std::filesystem::path& folder) {
  struct stat status;
  // lstat looks at the entry itself, so a link to a good folder is still refused as not a folder.
  if (lstat(folder.c_str(), &status) != 0) {
    return Fail(OsError("runs folder " + folder.string(), errno));
  }
  return checkStatus(folder, status);
}

Result<> WriteRunsFile(const std::filesystem::path& folder, const std::string& name,
                       std::string_view text) {
  // Everything below goes through the folder's descriptor, so a folder swapped for a link
  // meanwhile is never written through.
  FileDescriptor directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.Get() < 0) return Fail(OsError("open " + folder.string(), errno));
  struct stat status;
  if (fstat(directory.Get(), &status) != 0) return Fail(OsError("stat " + folder.string(), errno));
  DOVETUN_TRY(checkStatus(folder, status));
  const std::string temporary = temporaryName(name);
  // O_EXCL guarantees a new file, so the text never goes into an entry that was already there.
  FileDescriptor file(openat(directory.Get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0) return Fail(OsError("create " + (folder / temporary).string(), errno));
  // Gathers each failure after the file's creation into one result, so that the removal below
  // serves them all.
  auto written = [&]() -> Result<> {
    while (!text.empty()) {
      ssize_t count = write(file.Get(), text.data(), text.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return Fail(OsError("write " + (folder / temporary).string(), errno));
      // A write may take only part: of 1000 bytes with 600 taken, the next round sends the last
      // 400.
      text.remove_prefix(static_cast<std::size_t>(count));
    }
    // Renamed only once all the text is written, so a reader opening the name finds the old text
    // or the new, never a part.
    if (renameat(directory.Get(), temporary.c_str(), directory.Get(), name.c_str()) != 0) {
      return Fail(OsError("rename " + (folder / temporary).string(), errno));
    }
    return {};
  }();
  if (!written) unlinkat(directory.Get(), temporary.c_str(), 0);
  return written;
}

}  // namespace dovetun
