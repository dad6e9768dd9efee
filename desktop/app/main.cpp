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
#include "desktop/network/system_network_monitor.h"
#include "desktop/network/system_sleep_monitor.h"
#include "desktop/notices/desktop_notifier.h"
#include "desktop/service/app.h"
#include "desktop/service/app_page_api.h"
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
  // Before any other thread starts, so that SIGINT and SIGTERM reach the one that waits for them.
  ContextPtr stop = StopOnSignal();

  // The network monitor is made here, on the thread that runs the window's main loop, which
  // then delivers its changes.
  AppEnvironment environment;
  environment.network = SystemNetworkMonitor();
  environment.notifier = DesktopNotifier();
  environment.sleep = SystemSleepMonitor();
  // Never destroyed: page calls and runs may still be using them when the window closes.
  auto* app = new App(std::move(environment));
  auto* bridge = new PageBridge;
  RegisterAppOperations(*app, *bridge);
  // Asked to stop (SIGTERM at logout or shutdown, SIGINT): as at a normal close, the runs file goes
  // and the process ends with its runs.
  Context::Registration stopped = stop->OnDone([app] {
    app->Withdraw();
    FlushLog(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  });

  const WindowSettings settings{.title = "Dovetun Client", .width = 800, .height = 600};
  Result<> run = RunWindow(
      settings, FrontendFiles(),
      [app](ContextPtr appContext) { app->startup(std::move(appContext)); }, *bridge);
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
