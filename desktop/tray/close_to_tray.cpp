/*
 * Decides whether closing the window leaves the program running in the tray, and lets the page
 * read and switch that setting. A switch is written to the file first, then to the atomic flag
 * that the close decision reads without the lock. The bridge's handlers hold a bare this, so the
 * object must outlive their use.
 */
#include "desktop/tray/close_to_tray.h"

#include <thread>
#include <utility>

#include "desktop/bridge/page_bridge.h"
#include "desktop/notices/notifier.h"
#include "desktop/store/app_settings.h"

namespace dovetun {

CloseToTray::CloseToTray(std::filesystem::path file, std::shared_ptr<Notifier> notifier,
                         MakeTray makeTray)
    : file(std::move(file)),
      notifier(std::move(notifier)),
      tray(makeTray()),
      enabled(ReadAppSettings(this->file).closeToTray) {}

bool CloseToTray::Available() const { return tray->HostPresent(); }

bool CloseToTray::KeepRunningOnClose() {
  if (!InEffect()) return false;
  // The exchange lets one caller through even when two closes race, so the notice is sent once at
  // most.
  if (!noticeShown.exchange(true) && notifier) {
    notifier->Notify("Dovetun Client 仍在运行",
                     "窗口已关闭，隧道继续运行。点击托盘图标打开窗口，从托盘菜单退出程序。");
  }
  return true;
}

Result<> CloseToTray::Set(bool on) {
  {
    std::lock_guard lock(writing);
    // A failed write returns here, before enabled changes.
    DOVETUN_TRY(WriteAppSettings(file, {.closeToTray = on}));
    enabled = on;
  }
  if (!on) return {};
  // The host answers the icon's registration within moments; a bounded wait, on the page call's
  // own thread.
  constexpr auto kStep = std::chrono::milliseconds(50);
  // Runs after the lock is released, so other switches need not wait. At most 40 steps of 50 ms
  // fill the 2 seconds; finding no host by then still counts as success.
  for (auto waited = std::chrono::milliseconds(0); waited < kHostWait && !Available();
       waited += kStep) {
    std::this_thread::sleep_for(kStep);
  }
  return {};
}

bool CloseToTray::ShowNotice(const std::string& title, const std::string& body) {
  return tray->ShowNotice(title, body);
}

void CloseToTray::RegisterOperations(PageBridge& bridge) {
  bridge.Register("GetCloseToTray", {},
                  [this](const PageBridge::Json&) -> Result<PageBridge::Json> {
                    PageBridge::Json answer = PageBridge::Json::object();
                    answer["enabled"] = Enabled();
                    answer["available"] = Available();
                    return answer;
                  });
  bridge.Register("SetCloseToTray", {ArgType::kBool},
                  [this](const PageBridge::Json& args) -> Result<PageBridge::Json> {
                    DOVETUN_TRY(Set(args[0].get<bool>()));
                    return PageBridge::Json(nullptr);
                  });
}

}  // namespace dovetun
