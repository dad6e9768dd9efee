#pragma once

// WebView2Loader.dll, shipped beside the executable and loaded at run time: the SDK's static
// loader is built for MSVC, and the DLL keeps Microsoft's own way of finding the installed
// runtime. Windows-only.
#include <WebView2.h>

#include <string>

#include "common/error.h"

namespace dovetun {

class WebView2Loader {
 public:
  // Loads WebView2Loader.dll from the executable's folder (never from the search path). Fails
  // when it is missing or lacks the functions used here.
  static Result<WebView2Loader> Load();

  // Returns the version of the installed runtime, or an empty text when none is installed.
  // Fails when the loader cannot tell.
  Result<std::wstring> InstalledRuntimeVersion() const;

  // Begins creating the web view environment with the installed runtime; see CreateEnvironment
  // in webview_window_win.h.
  HRESULT CreateEnvironment(const std::wstring& userDataFolder,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  using CreateFunction =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

  CreateFunction create_ = nullptr;
  VersionFunction version_ = nullptr;
};

}  // namespace dovetun
