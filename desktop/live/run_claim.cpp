#include "desktop/live/run_claim.h"

#include <charconv>
#include <system_error>

#include "desktop/live/process_stamp.h"
#include "desktop/live/runs_folder.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

std::int64_t pidIn(const std::filesystem::path& pidFile) {
  Result<std::string> text = ReadWholeFile(pidFile);
  std::int64_t pid = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), pid);
  return pid;
}

}  // namespace

std::string ClaimName(const std::string& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "claim-";
  for (unsigned char byte : id) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xf];
  }
  return name;
}

Result<std::variant<RunClaim, RunClaim::HeldElsewhere>> RunClaim::TryTake(
    const std::filesystem::path& folder, const std::string& id) {
  // Kept to its owner as the runs folder is: another user must not plant links here.
  DOVETUN_TRY(MakeRunsFolder(folder));
  const std::string name = ClaimName(id);
  std::filesystem::path pidFile = folder / (name + ".pid");
  Result<std::optional<FileLock>> lock = FileLock::TryAcquire(folder / (name + ".lock"));
  if (!lock) return Fail(std::move(lock).error());
  if (!*lock) return HeldElsewhere{pidIn(pidFile)};
  // Only a reader's hint: the lock alone decides.
  (void)WriteRunsFile(folder, name + ".pid", std::to_string(CurrentProcessId()));
  return RunClaim(std::move(**lock), std::move(pidFile));
}

RunClaim::~RunClaim() {
  // A moved-from claim has no file; the lock itself goes with its FileLock.
  if (pidFile.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(pidFile, ignored);
}

}  // namespace dovetun
