// The program as built, run under the system's own WebView2 loader. Wine has no WebView2 runtime,
// so these runs take the path of a machine without it.
#include <gtest/gtest.h>
#include <winsock2.h>  // brings windows.h, which must not come before it

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/loopback_server.h"

namespace dovetun {
namespace {

using testing::ChildResult;
using testing::RunChild;
using testing::WindowsOfProcess;

// The program where the build put it, or, when the build folder was copied elsewhere (to run the
// tests on Windows), where it sits relative to this test program.
std::filesystem::path programPath() {
  std::filesystem::path built = testing::WindowsPath(DOVETUN_PROGRAM_PATH);
  if (std::filesystem::exists(built)) return built;
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  return std::filesystem::path(own).parent_path().parent_path().parent_path() / built.filename();
}

std::wstring programCommand() { return L"\"" + programPath().wstring() + L"\""; }

#ifdef DOVETUN_HAVE_WINDOW

constexpr DWORD kTimeoutMs = 60000;

// Whether the WebView2 loader beside the program finds a runtime (never under wine).
bool runtimeInstalled() {
  HMODULE loader = LoadLibraryW((programPath().parent_path() / L"WebView2Loader.dll").c_str());
  if (loader == nullptr) return false;
  using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  auto version = reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(
      GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  LPWSTR text = nullptr;
  bool found = version != nullptr && SUCCEEDED(version(nullptr, &text)) && text != nullptr;
  CoTaskMemFree(text);
  FreeLibrary(loader);
  return found;
}

// A loopback port on which nothing listens.
int closedPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(probe);
  return ntohs(address.sin_port);
}

struct MissingRuntimeCase {
  const char* name;
  int answer;                 // the button pressed in the "Missing Requirements" box
  bool tempMissing;           // TMP and TEMP name a folder that does not exist
  const char* errorText;      // what the fatal error starts with
  bool slowDownload = false;  // the download takes seconds: a box says what is going on
};

class MissingRuntime : public ::testing::TestWithParam<MissingRuntimeCase> {};

TEST_P(MissingRuntime, AsksThenEndsWithTheFatalErrorAndNoWindow) {
  if (runtimeInstalled()) GTEST_SKIP() << "this machine has the WebView2 runtime";
  const MissingRuntimeCase& c = GetParam();
  std::filesystem::path temp = std::filesystem::temp_directory_path() /
                               ("dovetun-program-test-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp);
  std::filesystem::path tempSetting = c.tempMissing ? temp / "missing" : temp;
  // A download that takes its time: the connection is closed after a few seconds, unanswered.
  std::optional<testing::LoopbackServer> slow;
  if (c.slowDownload) slow.emplace([](SOCKET) { Sleep(3000); });
  int port = slow ? slow->Port() : closedPort();
  std::vector<std::wstring> environment = {
      L"TMP=" + tempSetting.wstring(), L"TEMP=" + tempSetting.wstring(),
      L"DOVETUN_TEST_WEBVIEW2_INSTALLER_URL=http://127.0.0.1:" + std::to_wstring(port) +
          L"/setup.exe"};

  std::wstring boxText;
  bool answered = false;
  bool mainWindowSeen = false;
  bool progressShown = false;
  ChildResult run = RunChild(
      programCommand(), environment,
      [&](DWORD processId) {
        for (const auto& window : WindowsOfProcess(processId)) {
          if (window.title == L"Dovetun Client") mainWindowSeen = true;
          if (window.className == L"DovetunClientProgress" && IsWindowVisible(window.handle)) {
            progressShown = true;
          }
          // The box counts once its text is in place; it may still be being built.
          if (!answered && window.className == L"#32770" &&
              window.title == L"Missing Requirements" &&
              !(boxText = testing::MessageBoxText(window.handle)).empty()) {
            PostMessageW(window.handle, WM_COMMAND, MAKEWPARAM(c.answer, BN_CLICKED), 0);
            answered = true;
          }
        }
        return true;
      },
      kTimeoutMs);

  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_NE(boxText.find(L"WebView2"), std::wstring::npos);
  EXPECT_NE(run.exitCode, 0u);
  EXPECT_NE(run.output.find(c.errorText), std::string::npos) << run.output;
  EXPECT_FALSE(mainWindowSeen);
  if (c.slowDownload) {
    EXPECT_TRUE(progressShown);
  }
  // Whatever was downloaded is gone.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  std::filesystem::remove_all(temp);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MissingRuntime,
    ::testing::Values(
        MissingRuntimeCase{"Cancel", IDCANCEL, false, "WebView2 runtime not installed"},
        MissingRuntimeCase{"OkButTheDownloadFails", IDOK, false,
                           "cannot download the WebView2 runtime installer: "},
        // A temporary folder that is gone matters only once the installer is to be downloaded.
        MissingRuntimeCase{"CancelWithoutATemporaryFolder", IDCANCEL, true,
                           "WebView2 runtime not installed"},
        MissingRuntimeCase{"OkWithoutATemporaryFolder", IDOK, true,
                           "cannot download the WebView2 runtime installer: cannot create "},
        MissingRuntimeCase{"OkAndTheDownloadTakesItsTime", IDOK, false,
                           "cannot download the WebView2 runtime installer: no answer: ", true}),
    [](const auto& info) { return info.param.name; });

// Only where the runtime is installed (a real Windows machine): the window shows the page, at its
// size, and closing it ends the program with status 0.
TEST(ProgramWithRuntime, ShowsItsWindowAndClosingItExitsWithZero) {
  if (!runtimeInstalled()) GTEST_SKIP() << "no WebView2 runtime here";
  RECT shown{};
  ChildResult run = RunChild(
      programCommand(), {},
      [&](DWORD processId) {
        for (const auto& window : WindowsOfProcess(processId)) {
          if (window.title == L"Dovetun Client" && IsWindowVisible(window.handle)) {
            GetWindowRect(window.handle, &shown);
            PostMessageW(window.handle, WM_CLOSE, 0, 0);
            return false;
          }
        }
        return true;
      },
      kTimeoutMs);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_GT(shown.right - shown.left, 0);
}

#else

TEST(ProgramTest, ReportsThatItHasNoWindowAndFails) {
  ChildResult run = RunChild(
      programCommand(), {}, [](DWORD) { return false; }, 30000);
  ASSERT_FALSE(run.timedOut);
  EXPECT_NE(run.exitCode, 0u);
  EXPECT_NE(run.output.find("the window is not available on Windows in this build"),
            std::string::npos)
      << run.output;
}

#endif

}  // namespace
}  // namespace dovetun
