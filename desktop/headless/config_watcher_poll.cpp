#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/headless/config_watcher.h"

namespace dovetun {
namespace {

// Where no folder watch is used: how often the file is looked at.
constexpr auto kLookEvery = std::chrono::seconds(1);

// What is seen of the file: its time of last write and size, or nothing while it is missing.
struct Look {
  std::optional<std::filesystem::file_time_type> written;
  std::uintmax_t size = 0;
  std::filesystem::perms permissions = std::filesystem::perms::none;
  bool operator==(const Look&) const = default;
};

Look look(const std::filesystem::path& file) {
  std::error_code error;
  Look seen;
  auto written = std::filesystem::last_write_time(file, error);
  if (error) return seen;
  seen.written = written;
  seen.size = std::filesystem::file_size(file, error);
  seen.permissions = std::filesystem::status(file, error).permissions();
  return seen;
}

class PollingWatcher final : public ConfigWatcher {
 public:
  PollingWatcher(std::filesystem::path file, std::function<void()> onChange)
      : file(std::move(file)), onChange(std::move(onChange)) {
    // Looked at before Start returns, so a change made just after is seen as one.
    last = look(this->file);
    thread = std::thread([this] { watch(); });
  }
  ~PollingWatcher() override {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    wake.notify_all();
    thread.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, kLookEvery, [this] { return stopped; })) {
      lock.unlock();
      Look now = look(file);
      if (now != last) {
        last = now;
        onChange();
      }
      lock.lock();
    }
  }

  std::filesystem::path file;
  std::function<void()> onChange;
  Look last;      // what was seen at the latest look; only the watching thread reads it after start
  std::mutex mu;  // guards stopped
  std::condition_variable wake;
  bool stopped = false;
  std::thread thread;
};

}  // namespace

Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::Start(std::filesystem::path file,
                                                            std::function<void()> onChange) {
  std::error_code error;
  if (!std::filesystem::is_directory(file.parent_path(), error)) {
    return Fail("watching " + file.parent_path().string() + ": no such folder");
  }
  return std::unique_ptr<ConfigWatcher>(new PollingWatcher(std::move(file), std::move(onChange)));
}

}  // namespace dovetun
