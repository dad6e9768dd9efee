#include "desktop/headless/config_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "common/os_error.h"

namespace dovetun {
namespace {

// A save is a few events in a row (a temporary file written, then renamed over the file; an
// editor may also write a backup first): they are taken as one change once none came for this
// long.
constexpr int kSettleMilliseconds = 200;

constexpr uint32_t kEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

class InotifyWatcher final : public ConfigWatcher {
 public:
  InotifyWatcher(int inotify, int wake, std::string name, std::function<void()> onChange)
      : inotify(inotify), wake(wake), name(std::move(name)), onChange(std::move(onChange)) {
    thread = std::thread([this] { watch(); });
  }
  ~InotifyWatcher() override {
    uint64_t one = 1;
    // An eventfd's write of 1 cannot fail short of a counter at its maximum.
    [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
    thread.join();
    ::close(inotify);
    ::close(wake);
  }

 private:
  // Reads the queued events; returns whether one of them names the file.
  bool readEvents() {
    bool named = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      ssize_t length = ::read(inotify, buffer.data(), buffer.size());
      if (length <= 0) return named;
      for (char* at = buffer.data(); at < buffer.data() + length;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // IN_Q_OVERFLOW: events were lost, one of them may have been the file's.
        if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name == event->name)) {
          named = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  void watch() {
    std::array<pollfd, 2> watched = {pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    bool pending = false;
    for (;;) {
      int ready = ::poll(watched.data(), watched.size(), pending ? kSettleMilliseconds : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (watched[1].revents & POLLIN)) return;
      if (ready == 0) {
        pending = false;
        onChange();
        continue;
      }
      if (watched[0].revents & POLLIN) pending = readEvents() || pending;
    }
  }

  int inotify;
  int wake;
  std::string name;
  std::function<void()> onChange;
  std::thread thread;
};

}  // namespace

Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::Start(std::filesystem::path file,
                                                            std::function<void()> onChange) {
  const std::filesystem::path folder = file.parent_path();
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return Fail(OsError("watching " + folder.string(), errno));
  if (::inotify_add_watch(inotify, folder.c_str(), kEvents) < 0) {
    int error = errno;
    ::close(inotify);
    return Fail(OsError("watching " + folder.string(), error));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int error = errno;
    ::close(inotify);
    return Fail(OsError("watching " + folder.string(), error));
  }
  return std::unique_ptr<ConfigWatcher>(
      new InotifyWatcher(inotify, wake, file.filename().string(), std::move(onChange)));
}

}  // namespace dovetun
