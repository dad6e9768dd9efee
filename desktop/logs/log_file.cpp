#include "desktop/logs/log_file.h"

#include <chrono>
#include <system_error>

#include "desktop/logs/log_folder.h"
#include "desktop/store/file_io.h"
#include "desktop/store/file_lock.h"

namespace dovetun {
namespace {

constexpr std::chrono::seconds kRotationLockTimeout{2};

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
  Result<> appended = append(lines);
  if (appended) {
    failureReported = false;
  } else if (!failureReported) {
    failureReported = true;
    Log("log file " + path.string() + ": " + appended.error().Text());
  }
}

Result<> LogFile::openCurrent() {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return Fail(Error("create folder: " + error.message(), error));
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, error);
  file.reset();
  file = DOVETUN_TRY(AppendFile::Open(path));
  return {};
}

Result<> LogFile::startNewGeneration() {
  FileLock lock = DOVETUN_TRY(FileLock::Acquire(withSuffix(path, ".lock"), kRotationLockTimeout));
  // Another copy may have begun the new generation while this one waited.
  Result<std::uint64_t> current = FileIdentity(path);
  if (current && *current == DOVETUN_TRY(file->Identity())) {
    DOVETUN_TRY(RenameEntry(path, withSuffix(path, ".1")));
  }
  return openCurrent();
}

Result<> LogFile::append(std::string_view lines) {
  // The file this copy holds may have been renamed by another copy, or removed.
  Result<std::uint64_t> current = FileIdentity(path);
  if (!file || !current || *current != DOVETUN_TRY(file->Identity())) DOVETUN_TRY(openCurrent());
  std::uint64_t size = DOVETUN_TRY(file->Size());
  if (size > 0 && size + lines.size() > maxBytes) DOVETUN_TRY(startNewGeneration());
  return file->Write(lines);
}

LogCopyPtr RunLogFor(std::string_view id) {
  std::filesystem::path path = LogFilePath(LogFolder(), id);
  if (path.empty()) return nullptr;
  return std::make_shared<LogFile>(std::move(path));
}

}  // namespace dovetun
