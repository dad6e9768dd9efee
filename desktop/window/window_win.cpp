// The Windows window shell: the WebView2 runtime is checked (and installed on request) before
// anything is shown, then the window runs with the installed runtime's web view.
#include "desktop/window/window.h"

#include "desktop/window/webview2/webview2_loader_win.h"
#include "desktop/window/webview2/webview2_runtime_win.h"
#include "desktop/window/webview_window_win.h"

namespace dovetun {

Result<> RunWindow(const WindowSettings& settings, const PageFiles& files, StartupHook startup,
                   const PageBridge& bridge) {
  auto loader = WebView2Loader::Load();
  if (!loader) return Fail(loader.error());
  DOVETUN_TRY(EnsureWebViewRuntime(*loader));
  return RunWebViewWindow(
      settings, files, std::move(startup), bridge,
      [loader = *loader](const std::wstring& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
        return loader.CreateEnvironment(userDataFolder, done);
      });
}

}  // namespace dovetun
