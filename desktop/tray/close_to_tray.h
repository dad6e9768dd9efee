#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "desktop/tray/tray.h"

namespace dovetun {

class Notifier;
class PageBridge;

// The setting "关闭窗口时保留在托盘", kept in settings.json (AppSettings) and switched from the
// page, beside the program's tray icon, which is there whatever the setting says. The setting is in
// effect only while a tray host shows the icon, so that the program never hides where the user
// cannot reach it. Thread-safe.
class CloseToTray {
 public:
  // Makes the tray icon; the result lives until the process ends.
  using MakeTray = std::function<Tray*()>;

  // How long switching the setting on waits for a tray host to show the icon, so that the
  // page's next reading tells whether there is one.
  static constexpr std::chrono::seconds kHostWait{2};

  // Reads the setting from file and makes the tray icon. notifier tells, the first time the window
  // closes into the tray, where the program went.
  CloseToTray(std::filesystem::path file, std::shared_ptr<Notifier> notifier, MakeTray makeTray);

  bool Enabled() const { return enabled; }
  // Whether a tray icon is shown by a tray host.
  bool Available() const;
  // Whether the setting is on and a tray host shows the icon.
  bool InEffect() const { return enabled && Available(); }
  // Asked when the window closes: InEffect, and the first time it is, a notice that the program
  // goes on in the tray.
  bool KeepRunningOnClose();
  // Stores the setting; switched on, waits kHostWait at most for a tray host to show the icon.
  // Fails as WriteAppSettings does; the setting then stays as it was.
  Result<> Set(bool on);
  // Takes the icon away as the program ends, before the shell would notice its window is gone.
  void WithdrawIcon() { tray->SetShown(false); }
  // Tray::ShowNotice of the icon.
  bool ShowNotice(const std::string& title, const std::string& body);

  // Adds the page's operations: GetCloseToTray answers {"enabled": bool, "available": bool}
  // (available: a tray host shows the icon), SetCloseToTray(bool) stores the setting.
  void RegisterOperations(PageBridge& bridge);

 private:
  std::filesystem::path file;
  std::shared_ptr<Notifier> notifier;
  Tray* tray;
  std::mutex writing;  // one write at a time, so that the file ends with the last switch
  std::atomic<bool> enabled;
  std::atomic<bool> noticeShown{false};
};

}  // namespace dovetun
