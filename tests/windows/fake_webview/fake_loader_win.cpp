// A stand-in WebView2Loader.dll for running the program under wine, which has no WebView2
// runtime: it reports a runtime and creates the fake web view in its place. The environment
// variable DOVETUN_TEST_FAKE_ENVIRONMENT_RESULT (an HRESULT in hexadecimal) makes the creation of
// the environment fail with that error, as a runtime that cannot start does.
#include <windows.h>

#include <cwchar>
#include <string>

#include "tests/windows/fake_webview/fake_webview.h"

namespace {

dovetun::testing::FakeWebView& fake() {
  static auto* view = new dovetun::testing::FakeWebView;  // lives as the process
  return *view;
}

HRESULT environmentResult() {
  wchar_t value[32];
  DWORD length = GetEnvironmentVariableW(L"DOVETUN_TEST_FAKE_ENVIRONMENT_RESULT", value, 32);
  if (length == 0 || length >= 32) return S_OK;
  return static_cast<HRESULT>(std::wcstoul(value, nullptr, 16));
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE FakeAvailableBrowserVersion(PCWSTR, LPWSTR* version) {
  static const std::wstring kVersion = L"120.0.2210.91";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc((kVersion.size() + 1) * sizeof(wchar_t)));
  wcscpy(*version, kVersion.c_str());
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE
FakeCreateEnvironment(PCWSTR, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  fake().environmentResult = environmentResult();
  return fake().Factory()(userDataFolder != nullptr ? userDataFolder : L"", done);
}
