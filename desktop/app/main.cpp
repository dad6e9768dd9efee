// The program's entry: the service, its window and the page carried inside the executable.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/descriptors.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "common/version.h"
#include "desktop/bridge/page_bridge.h"
#include "desktop/launch_at_login/launch_at_login.h"
#include "desktop/network/system_network_monitor.h"
#include "desktop/network/system_sleep_monitor.h"
#include "desktop/notices/desktop_notifier.h"
#include "desktop/service/app.h"
#include "desktop/service/app_page_api.h"
#include "desktop/service/log_page_api.h"
#include "desktop/store/app_settings.h"
#include "desktop/tray/close_to_tray.h"
#include "desktop/tray/tray.h"
#include "desktop/tray/tray_controller.h"
#include "desktop/window/file_chooser.h"
#include "desktop/window/page_files.h"
#include "desktop/window/window.h"

int main(int argc, char** argv) {
  using namespace dovetun;
  // The one argument the program knows, for packages and support; any other is ignored.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("dovetun-client %s\n", DOVETUN_VERSION);
    return EXIT_SUCCESS;
  }
  RaiseOpenFileLimit();
  // Early, so that SIGINT and SIGTERM end the program as a close of its window does.
  ContextPtr stop = StopOnSignal();
  const bool loginStart = StartedByLoginStart();

  // While the program outlives its window it is the user's only copy: a second start brings the
  // first one's window to the front.
  if (ReadAppSettings(AppSettingsPath()).closeToTray &&
      !BecomeSingleCopy(AppSettingsPath().parent_path().string())) {
    return EXIT_SUCCESS;
  }

  // The network monitor is made here, on the thread that runs the window's main loop, which
  // then delivers its changes.
  AppEnvironment environment;
  environment.network = SystemNetworkMonitor();
  std::shared_ptr<Notifier> notifier = DesktopNotifier();
  environment.notifier = notifier;
  environment.sleep = SystemSleepMonitor();
  // Never destroyed: page calls and runs may still be using them when the window closes.
  auto* app = new App(std::move(environment));
  auto* bridge = new PageBridge;
  RegisterAppOperations(*app, *bridge);
  RegisterTransferOperations(*app, *bridge);
  RegisterLogOperations(*bridge);
  if (std::shared_ptr<FileChooser> chooser = DesktopFileChooser()) {
    RegisterFileOperations(*bridge, std::move(chooser));
  }
  // Asked to stop (SIGTERM at logout or shutdown, SIGINT): as at a normal close, the runs file goes
  // and the process ends with its runs.
  Context::Registration stopped = stop->OnDone([app] {
    app->Withdraw();
    FlushLog(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  });

  // A tray icon follows the runs for as long as the program runs; its menu's Quit ends the
  // window's run as a close does. The setting decides only what closing the window does.
  auto* closeToTray = new CloseToTray(AppSettingsPath(), notifier, [app]() -> Tray* {
    return &(new TrayController(*app, SystemTray, PresentWindow, EndWindow))->Icon();
  });
  closeToTray->RegisterOperations(*bridge);
  ShowNoticesThrough([closeToTray](const std::string& title, const std::string& body) {
    return closeToTray->ShowNotice(title, body);
  });

  const WindowSettings settings{
      .title = "Dovetun Client",
      .width = 800,
      .height = 600,
      .keepRunning =
          [closeToTray](WindowLoss loss) {
            return loss == WindowLoss::kClosed ? closeToTray->KeepRunningOnClose()
                                               : closeToTray->InEffect();
          },
      // At login the program starts in the tray, where one shows it.
      .startHidden = [closeToTray, loginStart] { return loginStart && closeToTray->InEffect(); }};
  Result<> run = RunWindow(
      settings, FrontendFiles(),
      [app](ContextPtr appContext) { app->startup(std::move(appContext)); }, *bridge);
  closeToTray->WithdrawIcon();
  WithdrawDesktopNotices();
  app->Withdraw();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().Text().c_str());
    return EXIT_FAILURE;
  }

  // Closing the window ends the program at once: running clients end with the process, whose
  // exit closes their connections, and nothing is saved but the runs file's removal above. Exiting
  // without destructors or atexit handlers keeps tasks still blocked in a dial or a page call from
  // racing a teardown.
  FlushLog(std::chrono::seconds(1));
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
