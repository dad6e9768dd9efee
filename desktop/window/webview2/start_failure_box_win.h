#pragma once

// The box that tells the user why the program cannot start: the reason in the user's words, the
// technical text below it. Windows-only.
#include <string>

#include "common/error.h"

namespace dovetun {

// Microsoft's page from which the WebView2 runtime can be downloaded and installed by hand.
inline constexpr const wchar_t* kWebViewDownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

struct StartFailure {
  std::wstring title;            // the program's name
  std::wstring reason;           // what went wrong and what the user can do, in the user's words
  const Error* error = nullptr;  // its text goes below the reason
  bool offerRetry = false;
  bool offerDownloadPage = false;  // a button that opens kWebViewDownloadPage; the box stays
};

enum class StartFailureChoice { kClose, kRetry };

// Shows failure in an error box with OK, and Retry and the download page's button where offered,
// and waits for the user. Returns kRetry for Retry; kClose for OK, the close button, Escape, or
// when no box can be shown.
StartFailureChoice ShowStartFailure(const StartFailure& failure);

}  // namespace dovetun
