#include "desktop/tray/close_to_tray.h"

#include <utility>

#include "desktop/notices/notifier.h"
#include "desktop/store/app_settings.h"
#include "desktop/bridge/page_bridge.h"

namespace dovetun {

CloseToTray::CloseToTray(std::filesystem::path file, const Tray* tray,
                         std::shared_ptr<Notifier> notifier)
    : file(std::move(file)),
      tray(tray),
      notifier(std::move(notifier)),
      enabled(ReadAppSettings(this->file).closeToTray) {}

bool CloseToTray::InEffect() const { return enabled && tray != nullptr && tray->HostPresent(); }

bool CloseToTray::KeepRunningOnClose() {
  if (!InEffect()) return false;
  if (!noticeShown.exchange(true) && notifier) {
    notifier->Notify("Dovetun Client 仍在运行",
                     "窗口已关闭，隧道继续运行。点击托盘图标打开窗口，从托盘菜单退出程序。");
  }
  return true;
}

Result<> CloseToTray::Set(bool on) {
  std::lock_guard lock(writing);
  DOVETUN_TRY(WriteAppSettings(file, {.closeToTray = on}));
  enabled = on;
  return {};
}

void CloseToTray::RegisterOperations(PageBridge& bridge) {
  bridge.Register("GetCloseToTray", {},
                  [this](const PageBridge::Json&) -> Result<PageBridge::Json> {
                    PageBridge::Json answer = PageBridge::Json::object();
                    answer["enabled"] = Enabled();
                    answer["available"] = tray != nullptr && tray->HostPresent();
                    return answer;
                  });
  bridge.Register("SetCloseToTray", {ArgType::kBool},
                  [this](const PageBridge::Json& args) -> Result<PageBridge::Json> {
                    DOVETUN_TRY(Set(args[0].get<bool>()));
                    return PageBridge::Json(nullptr);
                  });
}

}  // namespace dovetun
