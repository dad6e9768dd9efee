#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "desktop/store/file_lock.h"

namespace dovetun {

// One copy's claim on running a configuration, so that live copies of the program never run one
// configuration twice: a lock file per configuration in the runs folder, held while the claim
// lives (the system lets go of it when the process ends, however it ends), beside a file that
// names the holder's process id.
class RunClaim {
 public:
  // Who holds the claim when it is not this copy: the holder's process id, 0 when not known.
  struct HeldElsewhere {
    std::int64_t pid = 0;
  };

  // Takes the claim on id without waiting. Returns HeldElsewhere when another copy holds it; fails
  // with the lock's error ("lock <path>: ...") when the folder or the file cannot be used.
  static Result<std::variant<RunClaim, HeldElsewhere>> TryTake(const std::filesystem::path& folder,
                                                               const std::string& id);

  RunClaim(RunClaim&&) noexcept = default;
  RunClaim& operator=(RunClaim&&) = delete;
  ~RunClaim();

 private:
  RunClaim(FileLock lock, std::filesystem::path pidFile)
      : lock(std::move(lock)), pidFile(std::move(pidFile)) {}

  FileLock lock;
  std::filesystem::path pidFile;
};

// The claim files' names for id: its bytes in hexadecimal, so that any id makes a file name.
std::string ClaimName(const std::string& id);

}  // namespace dovetun
