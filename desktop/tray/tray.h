#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovetun {

// A configuration's state as the tray's menu shows it.
enum class TrayRunState { kStopped, kFailed, kWaiting, kRunning, kReconnecting, kElsewhere };

// One configuration of the menu. Its item starts a stopped or failed run and stops a running,
// waiting or reconnecting one; a run of another copy of the program is shown and not started.
struct TrayEntry {
  std::string id;
  std::string label;  // the name and the state, as the menu shows them
  TrayRunState state = TrayRunState::kStopped;
  bool operator==(const TrayEntry&) const = default;
};

// The icon: plain, or marked when a run failed or waits to reconnect.
enum class TrayIcon { kPlain, kAttention };

// Everything the tray shows.
struct TrayView {
  TrayIcon icon = TrayIcon::kPlain;
  std::string tooltip;  // first line: the program's name; then how many tunnels run
  std::vector<TrayEntry> entries{};
  bool operator==(const TrayView&) const = default;
};

// What the tray's clicks and menu do. Called on the tray's own thread: on Linux the window's, on
// Windows one of the icon's own.
struct TrayActions {
  std::function<void()> showWindow;                   // a click on the icon, or "显示窗口"
  std::function<void(const std::string& id)> toggle;  // a configuration's item
  std::function<void()> quit;                         // "退出"
};

// The program's icon in the desktop's tray. Thread-safe.
class Tray {
 public:
  virtual ~Tray() = default;
  // Shows view from now on; returns at once.
  virtual void Show(const TrayView& view) = 0;
  // Whether a tray host shows the icon now (on Linux: a StatusNotifierWatcher took the item).
  virtual bool HostPresent() const = 0;
  // Shows a notice from the icon, where the icon carries notices (Windows: a balloon, whose
  // click shows the window); returns false, showing nothing, where it does not or is not shown.
  virtual bool ShowNotice(const std::string& title, const std::string& body) = 0;
  // Shows the icon again or takes it away (Linux: the item's Passive status, which hosts hide;
  // Windows: taken away before it returns); a new tray is shown.
  virtual void SetShown(bool shown) = 0;
};

// Makes the system's tray icon, shown at once with an empty view; may be called from any thread.
// On Linux it serves the item on the session bus from the main context, the window's; without a
// bus or a tray host it shows nothing and HostPresent stays false until a host appears.
std::unique_ptr<Tray> SystemTray(TrayActions actions);

}  // namespace dovetun
