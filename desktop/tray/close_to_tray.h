#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "desktop/tray/tray.h"

namespace dovetun {

class Notifier;
class PageBridge;

// The setting "关闭窗口时保留在托盘": kept in settings.json (AppSettings), read once at start and
// switched from the page. It is in effect only while a tray host shows the icon, so that the
// program never hides where the user cannot reach it. Thread-safe.
class CloseToTray {
 public:
  // tray may be null (no icon: never in effect); notifier tells where the window went.
  CloseToTray(std::filesystem::path file, const Tray* tray, std::shared_ptr<Notifier> notifier);

  bool Enabled() const { return enabled; }
  // Whether the setting is on and a tray host shows the icon.
  bool InEffect() const;
  // Asked when the window closes: InEffect, and the first time it is, a notice that the program
  // goes on in the tray.
  bool KeepRunningOnClose();
  // Stores the setting; fails as WriteAppSettings does, and the setting then stays as it was.
  Result<> Set(bool on);

  // Adds the page's operations: GetCloseToTray answers {"enabled": bool, "available": bool}
  // (available: a tray host shows the icon), SetCloseToTray(bool) stores the setting.
  void RegisterOperations(PageBridge& bridge);

 private:
  std::filesystem::path file;
  const Tray* tray;
  std::shared_ptr<Notifier> notifier;
  std::mutex writing;  // one write at a time, so that the file ends with the last switch
  std::atomic<bool> enabled;
  std::atomic<bool> noticeShown{false};
};

}  // namespace dovetun
