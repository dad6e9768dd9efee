#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return descriptor_; }
  // Closes now and reports the failure; the destructor then does nothing.
  int Close() {
    int result = close(descriptor_);
    descriptor_ = -1;
    return result;
  }

 private:
  int descriptor_;
};

Result<> writeAll(int descriptor, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    ssize_t written = write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write " + name, errno));
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Fail(OsError("open " + path.string(), errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read " + path.string(), errno));
    }
    content.append(buffer, static_cast<size_t>(count));
  }
}

bool IsMissingFile(const Error& error) {
  return error.Code() == std::error_code(ENOENT, std::system_category());
}

Result<> ReplaceFile(const std::filesystem::path& path, std::string_view content) {
  std::string temporaryName = path.string() + ".tmp-XXXXXX";
  FileDescriptor file(mkostemp(temporaryName.data(), O_CLOEXEC));
  if (file.Get() < 0) return Fail(OsError("create " + temporaryName, errno));
  auto result = [&]() -> Result<> {
    struct stat existing;
    mode_t mode = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (fchmod(file.Get(), mode) != 0) return Fail(OsError("chmod " + temporaryName, errno));
    DOVETUN_TRY(writeAll(file.Get(), content, temporaryName));
    if (fsync(file.Get()) != 0) return Fail(OsError("sync " + temporaryName, errno));
    if (file.Close() != 0) return Fail(OsError("close " + temporaryName, errno));
    if (rename(temporaryName.c_str(), path.c_str()) != 0) {
      return Fail(OsError("rename " + temporaryName + " " + path.string(), errno));
    }
    return {};
  }();
  if (!result) {
    unlink(temporaryName.c_str());
    return result;
  }
  // Make the rename itself last across a crash; the new content is complete either way.
  FileDescriptor folder(open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) fsync(folder.Get());
  return {};
}

Result<> MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& step : folder) {
    partial /= step;
    if (mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(OsError("mkdir " + partial.string(), errno));
  }
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return Fail(OsError("mkdir " + folder.string(), errno));
  if (!S_ISDIR(status.st_mode)) return Fail(OsError("mkdir " + folder.string(), ENOTDIR));
  return {};
}

}  // namespace dovetun
