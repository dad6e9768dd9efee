#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.h"

namespace dovetun {

// Follows one file through its folder and calls onChange, on a thread of its own, once after
// each burst of changes to it has settled: the file written and closed, renamed into place (how
// a save replaces it), created, deleted, renamed away, or its permissions changed. Changes to
// other files of the folder are not reported. On Linux through inotify on the folder; elsewhere
// by looking at the file every second. Stops, waiting for a call under way, when destroyed.
class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;

  // Starts watching; fails with "watching <folder>: <system error>" when the folder cannot be
  // watched (it does not exist, or the system's limit of watches is reached).
  static Result<std::unique_ptr<ConfigWatcher>> Start(std::filesystem::path file,
                                                      std::function<void()> onChange);
};

}  // namespace dovetun
