#pragma once

// Downloading and running Microsoft's bootstrap installer for the WebView2 runtime. Downloaded
// code runs only after its Authenticode signature has been checked and found to be Microsoft's.
// Windows-only.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

struct InstallerSource {
  std::wstring url;  // where the installer is downloaded from
  // Where it is kept while it runs; empty: the user's temporary folder, looked up only then.
  std::filesystem::path folder;
};

// Returns Microsoft's address of the bootstrap installer over HTTPS, to be kept in the user's
// temporary folder. In a build with the tests (DOVETUN_TEST_HOOKS), the environment variable
// DOVETUN_TEST_WEBVIEW2_INSTALLER_URL replaces the address, but only with a plain http address
// on 127.0.0.1; a build without them has no such variable.
InstallerSource DefaultInstallerSource();

// Checks that the file open as file (at path) carries a valid Authenticode signature that chains
// to a trusted root and whose signer is Microsoft, under either of Microsoft's roots (the one of
// 2011 signs today's files). Fails with the reason otherwise.
Result<> CheckMicrosoftSignature(HANDLE file, const std::wstring& path);

// The product names that the runtime's installer carries in its version resource: it is the setup
// of Microsoft Edge's updater ("Microsoft Edge Update"), and the runtime's own name starts the
// same way ("Microsoft Edge WebView2 Runtime").
inline constexpr std::wstring_view kRuntimeInstallerProduct = L"Microsoft Edge";

// Whether a file whose version resource names company and product is the runtime's installer:
// the company is exactly "Microsoft Corporation", and the product is expectedProduct or starts
// with it and a space. Fails with "its company is \"<company>\"" or "its product is
// \"<product>\"".
Result<> CheckInstallerProduct(std::wstring_view company, std::wstring_view product,
                               std::wstring_view expectedProduct = kRuntimeInstallerProduct);

// Checks the version resource of the file at path (the first language it lists) with
// CheckInstallerProduct. In a build with the tests (DOVETUN_TEST_HOOKS), the environment variable
// DOVETUN_TEST_WEBVIEW2_INSTALLER_PRODUCT replaces the expected product name.
Result<> CheckRuntimeInstaller(const std::wstring& path);

// Lets another thread follow one InstallRuntime and end its download.
class InstallWatch {
 public:
  // Called on the installing thread as the download goes: the bytes received so far and the size
  // the server announced (0 when it announced none). Set before InstallRuntime.
  std::function<void(std::uint64_t received, std::uint64_t total)> onProgress;
  // Called on the installing thread just before the checked installer runs; from then on Cancel
  // changes nothing.
  std::function<void()> onInstallerStarts;

  // Ends the download at once, a read that is waiting included: InstallRuntime then fails with
  // "the download was cancelled" and leaves no file. Safe from any thread, any number of times.
  void Cancel();
  bool Cancelled() const;

  // For InstallRuntime: makes request (a WinHTTP request handle) the one Cancel closes; returns
  // false, closing nothing, when Cancel came first. Untrack ends that and returns false when
  // Cancel has closed the handle already.
  bool Track(void* request);
  bool Untrack();
  // For InstallRuntime: returns false when cancelled; otherwise Cancel does nothing from now on.
  bool BeginInstall();

 private:
  mutable std::mutex mu;  // guards the three below
  bool cancelled = false;
  bool installing = false;
  void* request = nullptr;
};

// The outer texts of InstallRuntime's failures, by the step that failed.
inline constexpr std::string_view kDownloadFailure =
    "cannot download the WebView2 runtime installer";
inline constexpr std::string_view kSignatureFailure =
    "the downloaded WebView2 runtime installer failed its signature check";
inline constexpr std::string_view kProductFailure =
    "the downloaded file is not the WebView2 runtime's installer";

// Downloads the installer from source.url into source.folder, closes it and opens it again
// read-only, denying writers, checks its signature through that handle with
// CheckMicrosoftSignature and, the file still held so, its product with CheckRuntimeInstaller,
// runs it, waits for it, closes and deletes it. Fails, leaving no file behind and running
// nothing that was not checked, with "cannot download the WebView2 runtime installer: <reason>",
// "the downloaded WebView2 runtime installer failed its signature check: <reason>", "the
// downloaded file is not the WebView2 runtime's installer: <reason>", or when the installer
// cannot be run or ends with a non-zero status. watch, when given, follows it and can cancel the
// download.
Result<> InstallRuntime(const InstallerSource& source, InstallWatch* watch = nullptr);

}  // namespace dovetun
