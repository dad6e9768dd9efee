#include "desktop/window/webview2/runtime_installer_win.h"

#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <optional>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "desktop/window/webview2/com_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kInstallerAddress = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr const wchar_t* kMicrosoftOrganization = L"Microsoft Corporation";

Error lastError(std::string_view what) { return OsError(what, static_cast<int>(GetLastError())); }

// WinHTTP's own errors (12000 to 12999) have their texts in winhttp.dll, not in the system's
// table.
Error httpError(std::string_view what) {
  DWORD code = GetLastError();
  if (code >= 12000 && code < 13000) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"winhttp.dll"), code, 0,
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer != nullptr ? buffer : L"", length);
    LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
      message.pop_back();
    }
    if (message.empty()) message = L"WinHTTP error " + std::to_wstring(code);
    return Error(std::string(what) + ": " + Narrow(message),
                 std::error_code(static_cast<int>(code), std::system_category()));
  }
  return OsError(what, static_cast<int>(code));
}

#ifdef DOVETUN_TEST_HOOKS
constexpr const wchar_t* kTestAddressVariable = L"DOVETUN_TEST_WEBVIEW2_INSTALLER_URL";
constexpr const wchar_t* kTestProductVariable = L"DOVETUN_TEST_WEBVIEW2_INSTALLER_PRODUCT";
constexpr std::wstring_view kLoopbackHost = L"127.0.0.1";

// Whether url is a plain http address on 127.0.0.1, with no user name that could hide another
// host.
bool isLoopbackAddress(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP || parts.dwUserNameLength != 0 ||
      parts.dwPasswordLength != 0) {
    return false;
  }
  return std::wstring_view(parts.lpszHostName, parts.dwHostNameLength) == kLoopbackHost;
}

// A test's setting from the environment; none when it is unset, empty or too long.
std::optional<std::wstring> testSetting(const wchar_t* name) {
  wchar_t value[512];
  DWORD length = GetEnvironmentVariableW(name, value, std::size(value));
  if (length == 0 || length >= std::size(value)) return std::nullopt;
  return std::wstring(value, length);
}
#endif

// Closes a WinHTTP handle when it goes.
struct HttpHandle {
  HINTERNET handle = nullptr;
  ~HttpHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// While it lives, the request is the one that watch's Cancel closes; a handle closed so is not
// closed again.
class TrackedRequest {
 public:
  TrackedRequest(InstallWatch* watch, HttpHandle& request) : watch_(watch), request_(request) {}
  ~TrackedRequest() {
    if (tracked_ && !watch_->Untrack()) request_.handle = nullptr;
  }
  TrackedRequest(const TrackedRequest&) = delete;
  TrackedRequest& operator=(const TrackedRequest&) = delete;

  // Returns false when the download has been cancelled already.
  bool Start() {
    if (watch_ == nullptr) return true;
    tracked_ = watch_->Track(request_.handle);
    return tracked_;
  }

 private:
  InstallWatch* watch_;
  HttpHandle& request_;
  bool tracked_ = false;
};

constexpr const char* kCancelled = "the download was cancelled";

Result<> download(const std::wstring& url, HANDLE file, InstallWatch* watch) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return Fail(httpError("bad address"));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // The user's own proxy settings (automatic detection, a configuration script or a named
  // proxy), as the browser uses them; before Windows 8.1 only the machine's WinHTTP setting.
  HttpHandle session{WinHttpOpen(L"dovetun-client", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.handle == nullptr) {
    session.handle = WinHttpOpen(L"dovetun-client", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session.handle == nullptr) return Fail(httpError("cannot start WinHTTP"));
  HttpHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
  if (connection.handle == nullptr) return Fail(httpError("cannot connect"));
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HttpHandle request{WinHttpOpenRequest(connection.handle, L"GET", path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
  if (request.handle == nullptr) return Fail(httpError("cannot make the request"));
  TrackedRequest tracked(watch, request);
  if (!tracked.Start()) return Fail(kCancelled);
  auto cancelled = [watch] { return watch != nullptr && watch->Cancelled(); };
  if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.handle, nullptr)) {
    if (cancelled()) return Fail(kCancelled);
    return Fail(httpError("no answer"));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(httpError("no status in the answer"));
  }
  if (status != 200) return Fail("the server answered with status " + std::to_string(status));
  DWORD total = 0;
  size = sizeof total;
  if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &total, &size, WINHTTP_NO_HEADER_INDEX)) {
    total = 0;  // the server did not say
  }

  std::array<char, 64 * 1024> buffer;
  std::uint64_t receivedSoFar = 0;
  for (;;) {
    // Only what has arrived, so that the progress shows as it comes (some WinHTTPs otherwise
    // wait for a whole buffer).
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.handle, &available)) {
      if (cancelled()) return Fail(kCancelled);
      return Fail(httpError("the download broke off"));
    }
    DWORD received = 0;
    if (available > 0 &&
        !WinHttpReadData(request.handle, buffer.data(),
                         std::min(available, static_cast<DWORD>(buffer.size())), &received)) {
      if (cancelled()) return Fail(kCancelled);
      return Fail(httpError("the download broke off"));
    }
    if (cancelled()) return Fail(kCancelled);
    if (received == 0) return {};
    receivedSoFar += received;
    if (watch != nullptr && watch->onProgress) watch->onProgress(receivedSoFar, total);
    DWORD written = 0;
    if (!WriteFile(file, buffer.data(), received, &written, nullptr) || written != received) {
      return Fail(lastError("cannot write the installer"));
    }
  }
}

// Downloads url into a new file at path, written and closed.
Result<> downloadInto(const std::wstring& url, const std::wstring& path, InstallWatch* watch) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(lastError("cannot create " + Narrow(path)));
  // Until it is complete the file goes with its handle, also when the process ends mid-download
  // (a cancelled download whose WinHTTP call does not return).
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  Result<> fetched = download(url, file, watch);
  if (fetched && !FlushFileBuffers(file)) fetched = Fail(lastError("cannot write the installer"));
  disposition.DeleteFile = FALSE;
  if (fetched &&
      !SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    fetched = Fail(lastError("cannot keep the installer"));
  }
  if (!CloseHandle(file) && fetched) fetched = Fail(lastError("cannot write the installer"));
  return fetched;
}

// The user's temporary folder as the system names it; whether it exists shows when the file is
// made there.
Result<std::filesystem::path> temporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return Fail(lastError("cannot find the temporary folder"));
  return std::filesystem::path(folder);
}

struct ProductNames {
  std::wstring company;
  std::wstring product;
};

// The company and product names in the version resource of the file at path, in the first
// language that the resource lists; a name it lacks is empty.
Result<ProductNames> readProductNames(const std::wstring& path) {
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) return Fail(lastError("its version information cannot be read"));
  std::vector<unsigned char> resource(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, resource.data())) {
    return Fail(lastError("its version information cannot be read"));
  }
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT translationsSize = 0;
  if (!VerQueryValueW(resource.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translations), &translationsSize) ||
      translationsSize < sizeof(Translation)) {
    return Fail("its version information names no language");
  }
  auto name = [&](const wchar_t* field) {
    wchar_t key[64];
    swprintf(key, std::size(key), L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
             translations[0].codePage, field);
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(resource.data(), key, reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
      return std::wstring();
    }
    return std::wstring(value, wcsnlen(value, length));
  };
  return ProductNames{name(L"CompanyName"), name(L"ProductName")};
}

Result<DWORD> runAndWait(const std::wstring& path) {
  std::wstring commandLine = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return Fail(lastError("cannot run the WebView2 runtime installer"));
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return exitCode;
}

}  // namespace

void InstallWatch::Cancel() {
  std::lock_guard lock(mu);
  if (cancelled || installing) return;
  cancelled = true;
  // Closing the request ends the WinHTTP call that waits on it, in the installing thread.
  if (request != nullptr) WinHttpCloseHandle(request);
  request = nullptr;
}

bool InstallWatch::Cancelled() const {
  std::lock_guard lock(mu);
  return cancelled;
}

bool InstallWatch::Track(void* handle) {
  std::lock_guard lock(mu);
  if (cancelled) return false;
  request = handle;
  return true;
}

bool InstallWatch::BeginInstall() {
  std::lock_guard lock(mu);
  installing = !cancelled;
  return installing;
}

bool InstallWatch::Untrack() {
  std::lock_guard lock(mu);
  bool open = request != nullptr;
  request = nullptr;
  return open;
}

InstallerSource DefaultInstallerSource() {
  InstallerSource source{kInstallerAddress, {}};
#ifdef DOVETUN_TEST_HOOKS
  if (auto url = testSetting(kTestAddressVariable); url && isLoopbackAddress(*url)) {
    source.url = *url;
  }
#endif
  return source;
}

Result<> CheckMicrosoftSignature(HANDLE file, const std::wstring& path) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

  Result<> verdict;
  if (status != ERROR_SUCCESS) {
    verdict = Fail(HresultError("no valid signature", static_cast<HRESULT>(status)));
  } else {
    // The signer must be Microsoft: its certificate names Microsoft Corporation as its
    // organisation, and its chain ends in one of Microsoft's own roots.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer == nullptr || signer->csCertChain == 0 || signer->pChainContext == nullptr) {
      verdict = Fail("the signer cannot be read");
    } else {
      wchar_t organization[256] = L"";
      CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_ORGANIZATION_NAME), organization,
                         std::size(organization));
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      // Without this flag only the roots of 2001 and 2010 count, not the one of 2011 that signs
      // the installer today.
      policy.dwFlags = MICROSOFT_ROOT_CERT_CHAIN_POLICY_CHECK_APPLICATION_ROOT_FLAG;
      CERT_CHAIN_POLICY_STATUS policyStatus{};
      policyStatus.cbSize = sizeof policyStatus;
      if (std::wstring_view(organization) != kMicrosoftOrganization) {
        verdict = Fail("signed by " + Narrow(organization) + ", not by Microsoft");
      } else if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT,
                                                   signer->pChainContext, &policy, &policyStatus) ||
                 policyStatus.dwError != ERROR_SUCCESS) {
        verdict = Fail("the signature does not chain to a Microsoft root");
      }
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return verdict;
}

Result<> CheckInstallerProduct(std::wstring_view company, std::wstring_view product,
                               std::wstring_view expectedProduct) {
  if (company != kMicrosoftOrganization) {
    return Fail("its company is \"" + Narrow(std::wstring(company)) + "\"");
  }
  bool named = product == expectedProduct ||
               (product.starts_with(expectedProduct) && product[expectedProduct.size()] == L' ');
  if (!named) return Fail("its product is \"" + Narrow(std::wstring(product)) + "\"");
  return {};
}

Result<> CheckRuntimeInstaller(const std::wstring& path) {
  auto names = DOVETUN_TRY(readProductNames(path));
  std::wstring expected(kRuntimeInstallerProduct);
#ifdef DOVETUN_TEST_HOOKS
  if (auto product = testSetting(kTestProductVariable)) expected = *product;
#endif
  return CheckInstallerProduct(names.company, names.product, expected);
}

Result<> InstallRuntime(const InstallerSource& source, InstallWatch* watch) {
  auto folder =
      source.folder.empty() ? temporaryFolder() : Result<std::filesystem::path>(source.folder);
  if (!folder) return Fail(Error::Wrap(kDownloadFailure, folder.error()));
  std::wstring path =
      (*folder / (L"dovetun-webview2-setup-" + std::to_wstring(GetCurrentProcessId()) + L".exe"))
          .wstring();
  if (auto fetched = downloadInto(source.url, path, watch); !fetched) {
    DeleteFileW(path.c_str());
    return Fail(Error::Wrap(kDownloadFailure, fetched.error()));
  }
  // From here on nobody may write, rename or delete the file until it has been checked and run:
  // it is opened read-only, sharing only reading, which starting it needs.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Error opened = lastError("cannot open " + Narrow(path));
    DeleteFileW(path.c_str());
    return Fail(Error::Wrap(kDownloadFailure, opened));
  }
  auto removeFile = [&] {
    CloseHandle(file);
    DeleteFileW(path.c_str());
  };
  if (auto signature = CheckMicrosoftSignature(file, path); !signature) {
    removeFile();
    return Fail(Error::Wrap(kSignatureFailure, signature.error()));
  }
  // The file is still held against writers, so the version resource read by its path is the
  // one the signature covers.
  if (auto product = CheckRuntimeInstaller(path); !product) {
    removeFile();
    return Fail(Error::Wrap(kProductFailure, product.error()));
  }
  if (watch != nullptr) {
    if (!watch->BeginInstall()) {
      removeFile();
      return Fail(Error::Wrap("cannot install the WebView2 runtime", Error(kCancelled)));
    }
    if (watch->onInstallerStarts) watch->onInstallerStarts();
  }
  auto exitCode = runAndWait(path);
  removeFile();
  if (!exitCode) return Fail(exitCode.error());
  if (*exitCode != 0) {
    return Fail("the WebView2 runtime installer ended with status " + std::to_string(*exitCode));
  }
  return {};
}

}  // namespace dovetun
