#include "desktop/window/webview2/webview2_loader_win.h"

#include <filesystem>

#include "common/os_error.h"
#include "desktop/window/webview2/com_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

Result<std::filesystem::path> programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return Fail(OsError("cannot find the program's folder", static_cast<int>(GetLastError())));
    }
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

Result<WebView2Loader> WebView2Loader::Load() {
  auto folder = programFolder();
  if (!folder) return Fail(folder.error());
  std::filesystem::path path = *folder / kLoaderName;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return Fail(OsError("cannot load " + path.string(), static_cast<int>(GetLastError())));
  }
  WebView2Loader loader;
  loader.create_ = reinterpret_cast<CreateFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.version_ = reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create_ == nullptr || loader.version_ == nullptr) {
    return Fail(path.string() + " lacks the WebView2 loader's functions");
  }
  return loader;
}

Result<std::wstring> WebView2Loader::InstalledRuntimeVersion() const {
  LPWSTR version = nullptr;
  HRESULT result = version_(nullptr, &version);
  // Loaders report a missing runtime either as "file not found" or as success with no version.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    CoTaskMemFree(version);
    return std::wstring();
  }
  if (FAILED(result)) {
    CoTaskMemFree(version);
    return Fail(HresultError("cannot look for the WebView2 runtime", result));
  }
  return TakeCoText(version);
}

HRESULT WebView2Loader::CreateEnvironment(
    const std::wstring& userDataFolder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, userDataFolder.c_str(), nullptr, done);
}

}  // namespace dovetun
