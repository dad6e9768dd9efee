#include "desktop/window/webview2/webview2_runtime_win.h"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "desktop/window/webview2/progress_box_win.h"
#include "desktop/window/webview2/start_failure_box_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kMissingTitle = L"Missing Requirements";
constexpr const wchar_t* kMissingQuestion =
    L"This program needs the Microsoft Edge WebView2 runtime, which is not installed or is too "
    L"old.\n\nDownload and install it now?";
constexpr const char* kNotInstalled = "WebView2 runtime not installed";
constexpr const wchar_t* kDownloadingText =
    L"Downloading the Microsoft Edge WebView2 runtime\u2026";
constexpr const wchar_t* kInstallingText = L"Installing the Microsoft Edge WebView2 runtime\u2026";

// What the user is told when the check or the installation fails, by the failure's start.
constexpr const wchar_t* kCheckFailedReason =
    L"Dovetun Client cannot tell whether the Microsoft Edge WebView2 runtime is installed. "
    L"Installing it from Microsoft's download page may help.";
constexpr const wchar_t* kDownloadFailedReason =
    L"The Microsoft Edge WebView2 runtime could not be downloaded. Check the connection to the "
    L"internet and try again, or install the runtime from Microsoft's download page.";
constexpr const wchar_t* kNotTheInstallerReason =
    L"The downloaded file is not Microsoft's WebView2 runtime installer, so it was not run. Try "
    L"again, or install the runtime from Microsoft's download page.";
constexpr const wchar_t* kInstallFailedReason =
    L"The Microsoft Edge WebView2 runtime could not be installed. Try again, or install it from "
    L"Microsoft's download page.";

const wchar_t* installFailureReason(const Error& error) {
  const std::string& text = error.Text();
  if (text.starts_with(kDownloadFailure)) return kDownloadFailedReason;
  if (text.starts_with(kSignatureFailure) || text.starts_with(kProductFailure)) {
    return kNotTheInstallerReason;
  }
  return kInstallFailedReason;
}

// Downloads and runs the installer while a box says so, and checks that a runtime is there
// afterwards. Sets cancelled when the user cancelled the download.
Result<> installOnce(const WebView2Loader& loader, bool& cancelled) {
  // Shared with the installing thread, which a cancel may leave running.
  auto watch = std::make_shared<InstallWatch>();
  Result<> installed = RunWithProgressBox(
      kMissingTitle, kDownloadingText,
      [watch](ProgressBoxControl& box) {
        watch->onProgress = [&box](std::uint64_t done, std::uint64_t total) {
          box.SetProgress(done, total);
        };
        watch->onInstallerStarts = [&box] { box.SetUncancellable(kInstallingText); };
        return InstallRuntime(DefaultInstallerSource(), watch.get());
      },
      [watch] { watch->Cancel(); });
  cancelled = watch->Cancelled();
  if (!installed) return installed;
  auto version = loader.InstalledRuntimeVersion();
  if (!version) return Fail(version.error());
  if (!RuntimeVersionAtLeast(*version, kMinimumRuntimeVersion)) {
    return Fail(std::string(kNotInstalled) + ": the installer ended, but no runtime was found");
  }
  return {};
}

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

Result<> EnsureWebViewRuntime(const WebView2Loader& loader, const std::wstring& title) {
  auto version = loader.InstalledRuntimeVersion();
  if (!version) {
    ShowStartFailure({.title = title,
                      .reason = kCheckFailedReason,
                      .error = &version.error(),
                      .offerDownloadPage = true});
    return Fail(version.error());
  }
  if (RuntimeVersionAtLeast(*version, kMinimumRuntimeVersion)) return {};

  int answer = MessageBoxW(nullptr, kMissingQuestion, kMissingTitle,
                           MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer != IDOK) return Fail(kNotInstalled);
  for (;;) {
    bool cancelled = false;
    Result<> installed = installOnce(loader, cancelled);
    // A cancelled download ends as the Cancel above does.
    if (cancelled) return Fail(kNotInstalled);
    if (installed) return {};
    StartFailureChoice choice = ShowStartFailure({.title = title,
                                                  .reason = installFailureReason(installed.error()),
                                                  .error = &installed.error(),
                                                  .offerRetry = true,
                                                  .offerDownloadPage = true});
    if (choice != StartFailureChoice::kRetry) return installed;
  }
}

}  // namespace dovetun
