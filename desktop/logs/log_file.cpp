#include "desktop/logs/log_file.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "desktop/logs/log_folder.h"
#include "desktop/store/file_io.h"
#include "desktop/store/file_lock.h"

namespace dovetun {
namespace {

// Another copy holds the lock only for one append.
constexpr std::chrono::seconds kLockTimeout{2};

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path suffixed = path;
  suffixed += suffix;
  return suffixed;
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::uint64_t maxBytes)
    : path(std::move(path)), maxBytes(maxBytes) {}

void LogFile::Append(std::string_view lines) {
  std::lock_guard lock(mu);
  Result<> appended;
  // A flood comes in batches as large as the log's backlog: written in pieces, each generation
  // stays within maxBytes.
  const std::size_t piece = std::max<std::size_t>(1, maxBytes / 8);
  while (appended && !lines.empty()) {
    std::size_t end = lines.size();
    if (end > piece) {
      std::size_t lineEnd = lines.rfind('\n', piece - 1);
      end = lineEnd == lines.npos ? lines.find('\n', piece) : lineEnd;
      end = end == lines.npos ? lines.size() : end + 1;
    }
    appended = append(lines.substr(0, end));
    lines.remove_prefix(end);
  }
  if (appended) {
    failureReported = false;
  } else if (!failureReported) {
    failureReported = true;
    Log("log file " + path.string() + ": " + appended.error().Text());
  }
}

Result<> LogFile::openCurrent() {
  file.reset();
  file = DOVETUN_TRY(AppendFile::Open(path));
  return {};
}

Result<> LogFile::append(std::string_view lines) {
  // Every copy appends under the lock, so none writes to a file that another has just renamed
  // to the older generation.
  std::error_code error;
  if (!std::filesystem::is_directory(path.parent_path(), error)) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return Fail(Error("create folder: " + error.message(), error));
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, error);
  }
  FileLock lock = DOVETUN_TRY(FileLock::Acquire(withSuffix(path, ".lock"), kLockTimeout));
  Result<std::uint64_t> current = FileIdentity(path);
  if (!file || !current || *current != DOVETUN_TRY(file->Identity())) DOVETUN_TRY(openCurrent());
  std::uint64_t size = DOVETUN_TRY(file->Size());
  if (size > 0 && size + lines.size() > maxBytes) {
    DOVETUN_TRY(RenameEntry(path, withSuffix(path, ".1")));
    DOVETUN_TRY(openCurrent());
  }
  return file->Write(lines);
}

LogCopyPtr RunLogFor(std::string_view id) {
  std::filesystem::path path = LogFilePath(LogFolder(), id);
  if (path.empty()) return nullptr;
  return std::make_shared<LogFile>(std::move(path));
}

}  // namespace dovetun
