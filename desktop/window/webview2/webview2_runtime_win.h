#pragma once

// The check for the WebView2 runtime before the window opens. Windows-only.
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/window/webview2/runtime_installer_win.h"
#include "desktop/window/webview2/webview2_loader_win.h"

namespace dovetun {

// The oldest runtime the window works with.
inline constexpr std::wstring_view kMinimumRuntimeVersion = L"94.0.992.31";

// Returns whether the runtime version installed (e.g. "120.0.2210.91", possibly followed by a
// channel name such as " beta") is at least required. An empty or unreadable version is not.
bool RuntimeVersionAtLeast(std::wstring_view installed, std::wstring_view required);

// Makes sure a runtime of at least kMinimumRuntimeVersion is installed. When none is, asks in a
// box titled "Missing Requirements" whether to download and install it: Cancel fails with
// "WebView2 runtime not installed"; OK installs it from DefaultInstallerSource (InstallRuntime)
// on a thread of its own while a box says so. Cancelling that box (which ends the download) fails
// as Cancel does. When the installation fails, or leaves no runtime, a box titled title says why
// and offers Retry, which installs again; otherwise the run fails with the installation's error.
// A failure to look for the runtime is shown in such a box too (without Retry). Nothing of the
// installer is touched before OK.
Result<> EnsureWebViewRuntime(const WebView2Loader& loader, const std::wstring& title);

}  // namespace dovetun
