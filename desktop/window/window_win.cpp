// The Windows window shell: the WebView2 runtime is checked (and installed on request) before
// anything is shown, then the window runs with the installed runtime's web view. A GUI program
// has no standard error that the user sees, so each failure to start is also shown in a box.
#include "desktop/window/window.h"

#include "desktop/window/webview2/com_win.h"
#include "desktop/window/webview2/start_failure_box_win.h"
#include "desktop/window/webview2/webview2_loader_win.h"
#include "desktop/window/webview2/webview2_runtime_win.h"
#include "desktop/window/webview_window_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kLoaderMissingReason =
    L"Dovetun Client cannot start: WebView2Loader.dll, which it needs to show its window, is "
    L"missing from its folder. Keep the two files together, or install the program again.";
constexpr const wchar_t* kWindowFailedReason =
    L"Dovetun Client cannot open its window: the Microsoft Edge WebView2 runtime did not start. "
    L"Installing the runtime again from Microsoft's download page may help.";

}  // namespace

Result<> RunWindow(const WindowSettings& settings, const PageFiles& files, StartupHook startup,
                   const PageBridge& bridge) {
  std::wstring title = Widen(settings.title);
  auto loader = WebView2Loader::Load();
  if (!loader) {
    ShowStartFailure({.title = title, .reason = kLoaderMissingReason, .error = &loader.error()});
    return Fail(loader.error());
  }
  DOVETUN_TRY(EnsureWebViewRuntime(*loader, title));
  Result<> run = RunWebViewWindow(
      settings, files, std::move(startup), bridge,
      [loader = *loader](const std::wstring& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        return loader.CreateEnvironment(userDataFolder, done);
      });
  if (!run) {
    ShowStartFailure({.title = title,
                      .reason = kWindowFailedReason,
                      .error = &run.error(),
                      .offerDownloadPage = true});
  }
  return run;
}

}  // namespace dovetun
