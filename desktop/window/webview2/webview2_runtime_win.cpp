#include "desktop/window/webview2/webview2_runtime_win.h"

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "desktop/window/webview2/progress_box_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kMissingTitle = L"Missing Requirements";
constexpr const wchar_t* kMissingQuestion =
    L"This program needs the Microsoft Edge WebView2 runtime, which is not installed or is too "
    L"old.\n\nDownload and install it now?";
constexpr const char* kNotInstalled = "WebView2 runtime not installed";
constexpr const wchar_t* kInstallingText =
    L"Downloading and installing the Microsoft Edge WebView2 runtime\u2026";

// The numbers of a dotted version, up to the first character that is neither a digit nor a dot;
// none when it has no number.
std::vector<unsigned long> versionNumbers(std::wstring_view version) {
  std::vector<unsigned long> numbers;
  bool inNumber = false;
  for (wchar_t c : version) {
    if (std::iswdigit(c)) {
      if (!inNumber) numbers.push_back(0);
      numbers.back() = numbers.back() * 10 + static_cast<unsigned long>(c - L'0');
      inNumber = true;
    } else if (c == L'.' && inNumber) {
      inNumber = false;
    } else {
      break;
    }
  }
  return numbers;
}

}  // namespace

bool RuntimeVersionAtLeast(std::wstring_view installed, std::wstring_view required) {
  std::vector<unsigned long> have = versionNumbers(installed);
  std::vector<unsigned long> need = versionNumbers(required);
  if (have.empty()) return false;
  have.resize(std::max(have.size(), need.size()), 0);
  need.resize(have.size(), 0);
  return have >= need;
}

Result<> EnsureWebViewRuntime(const WebView2Loader& loader) {
  auto version = loader.InstalledRuntimeVersion();
  if (!version) return Fail(version.error());
  if (RuntimeVersionAtLeast(*version, kMinimumRuntimeVersion)) return {};

  int answer = MessageBoxW(nullptr, kMissingQuestion, kMissingTitle,
                           MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer != IDOK) return Fail(kNotInstalled);
  DOVETUN_TRY(RunWithProgressBox(kMissingTitle, kInstallingText,
                                 [] { return InstallRuntime(DefaultInstallerSource()); }));
  version = loader.InstalledRuntimeVersion();
  if (!version) return Fail(version.error());
  if (!RuntimeVersionAtLeast(*version, kMinimumRuntimeVersion)) {
    return Fail(std::string(kNotInstalled) + ": the installer ended, but no runtime was found");
  }
  return {};
}

}  // namespace dovetun
