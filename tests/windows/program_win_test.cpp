// The program as built, run under the system's own WebView2 loader. Wine has no WebView2 runtime,
// so these runs take the path of a machine without it.
#include <gtest/gtest.h>
#include <winsock2.h>  // brings windows.h, which must not come before it
// clang-format off
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// What the test's download server does with each request.
enum class Download {
  kNoServer,       // nothing listens
  kSlow,           // takes the request, answers nothing and closes after 3 s
  kNotFoundFirst,  // answers 404, then, on the next request, a file that is not an installer
  kStalled,        // sends a part of a file whose size it announced, then holds the connection
};

struct MissingRuntimeCase {
  const char* name;
  int answer;             // the button pressed in the "Missing Requirements" box
  bool tempMissing;       // TMP and TEMP name a folder that does not exist
  const char* errorText;  // what the fatal error starts with
  Download download = Download::kNoServer;
  // Each box titled with the program's name that says why the start failed, in turn: a piece of
  // its reason, a piece of its technical text, and the button pressed.
  struct FailureBox {
    const wchar_t* reason;
    const wchar_t* detail;
    int button;
  };
  std::vector<FailureBox> failureBoxes = {};
  UINT messageToDownloadBox = 0;  // sent once the download box shows (Cancel, WM_CLOSE)
  WPARAM wParam = 0;
};

constexpr UINT kClickTaskDialogButton = WM_USER + 102;  // TDM_CLICK_BUTTON

bool anyContains(const std::vector<std::wstring>& texts, const std::wstring& piece) {
  for (const auto& text : texts) {
    if (text.find(piece) != std::wstring::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::wstring>& texts) {
  std::string all;
  for (const auto& text : texts) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    all += utf8.c_str() + std::string(" | ");
  }
  return all;
}

// Serves the download of kind; ends its connection at the latest when released is set.
std::optional<testing::LoopbackServer> downloadServer(Download kind, HANDLE released) {
  switch (kind) {
    case Download::kNoServer:
      return std::nullopt;
    case Download::kSlow:
      return std::optional<testing::LoopbackServer>(
          std::in_place, [released](SOCKET) { WaitForSingleObject(released, 3000); });
    case Download::kNotFoundFirst:
      return std::optional<testing::LoopbackServer>(
          std::in_place,
          [](SOCKET client, int number) {
            std::string body = number == 0 ? "" : "MZ, but no program";
            testing::AnswerRequest(
                client, std::string(number == 0 ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
          },
          2);
    case Download::kStalled:
      return std::optional<testing::LoopbackServer>(std::in_place, [released](SOCKET client) {
        testing::AnswerRequest(
            client, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'M'));
        WaitForSingleObject(released, 60000);
      });
  }
  return std::nullopt;
}

class MissingRuntime : public ::testing::TestWithParam<MissingRuntimeCase> {};

TEST_P(MissingRuntime, AsksThenEndsWithTheFatalErrorAndNoWindow) {
  if (runtimeInstalled()) GTEST_SKIP() << "this machine has the WebView2 runtime";
  const MissingRuntimeCase& c = GetParam();
  std::filesystem::path temp = std::filesystem::temp_directory_path() /
                               ("dovetun-program-test-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp);
  std::filesystem::path tempSetting = c.tempMissing ? temp / "missing" : temp;
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::optional<testing::LoopbackServer> server = downloadServer(c.download, released);
  int port = server ? server->Port() : closedPort();
  std::vector<std::wstring> environment = {
      L"TMP=" + tempSetting.wstring(), L"TEMP=" + tempSetting.wstring(),
      L"DOVETUN_TEST_WEBVIEW2_INSTALLER_URL=http://127.0.0.1:" + std::to_wstring(port) +
          L"/setup.exe"};

  std::wstring boxText;
  bool answered = false;
  bool mainWindowSeen = false;
  bool progressShown = false;
  std::optional<ULONGLONG> downloadBoxMessaged;
  std::vector<std::vector<std::wstring>> failureTexts;
  std::vector<HWND> failureBoxesAnswered;
  ChildResult run = RunChild(
      programCommand(), environment,
      [&](DWORD processId) {
        for (const auto& window : WindowsOfProcess(processId)) {
          if (window.title == L"Dovetun Client" && window.className != L"#32770") {
            mainWindowSeen = true;
          }
          if (window.className == L"DovetunClientProgress" && IsWindowVisible(window.handle)) {
            progressShown = true;
            if (c.messageToDownloadBox != 0 && !downloadBoxMessaged) {
              PostMessageW(window.handle, c.messageToDownloadBox, c.wParam, 0);
              downloadBoxMessaged = GetTickCount64();
            }
          }
          // The box counts once its text is in place; it may still be being built.
          if (!answered && window.className == L"#32770" &&
              window.title == L"Missing Requirements" &&
              !(boxText = testing::MessageBoxText(window.handle)).empty()) {
            PostMessageW(window.handle, WM_COMMAND, MAKEWPARAM(c.answer, BN_CLICKED), 0);
            answered = true;
          }
          if (window.className == L"#32770" && window.title == L"Dovetun Client" &&
              IsWindowVisible(window.handle) &&
              std::find(failureBoxesAnswered.begin(), failureBoxesAnswered.end(), window.handle) ==
                  failureBoxesAnswered.end()) {
            std::vector<std::wstring> texts = testing::ChildTexts(window.handle);
            if (texts.empty()) continue;
            size_t index = failureTexts.size();
            failureTexts.push_back(texts);
            failureBoxesAnswered.push_back(window.handle);
            int button = index < c.failureBoxes.size() ? c.failureBoxes[index].button : IDOK;
            PostMessageW(window.handle, kClickTaskDialogButton, button, 0);
          }
        }
        return true;
      },
      kTimeoutMs);
  ULONGLONG ended = GetTickCount64();
  SetEvent(released);
  server.reset();
  CloseHandle(released);

  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_NE(boxText.find(L"WebView2"), std::wstring::npos);
  EXPECT_NE(run.exitCode, 0u);
  EXPECT_NE(run.output.find(c.errorText), std::string::npos) << run.output;
  EXPECT_FALSE(mainWindowSeen);
  // A quick answer may take the box away between two looks.
  if (c.download == Download::kSlow || c.download == Download::kStalled) {
    EXPECT_TRUE(progressShown);
  }
  ASSERT_EQ(failureTexts.size(), c.failureBoxes.size()) << run.output;
  for (size_t i = 0; i < failureTexts.size(); ++i) {
    SCOPED_TRACE("failure box " + std::to_string(i));
    EXPECT_TRUE(anyContains(failureTexts[i], c.failureBoxes[i].reason)) << joined(failureTexts[i]);
    EXPECT_TRUE(anyContains(failureTexts[i], c.failureBoxes[i].detail)) << joined(failureTexts[i]);
    EXPECT_TRUE(anyContains(failureTexts[i], L"Open the WebView2 download page"))
        << joined(failureTexts[i]);
  }
  if (c.messageToDownloadBox != 0) {
    // Promptly, although the server still holds the download.
    ASSERT_TRUE(downloadBoxMessaged);
    EXPECT_LT(ended - *downloadBoxMessaged, 8000u);
  }
  // Whatever was downloaded is gone.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  std::filesystem::remove_all(temp);
}

using FailureBox = MissingRuntimeCase::FailureBox;
constexpr const wchar_t* kCouldNotDownload = L"could not be downloaded";

INSTANTIATE_TEST_SUITE_P(
    Answers, MissingRuntime,
    ::testing::Values(
        MissingRuntimeCase{"Cancel", IDCANCEL, false, "WebView2 runtime not installed"},
        MissingRuntimeCase{
            "OkButTheDownloadFails",
            IDOK,
            false,
            "cannot download the WebView2 runtime installer: ",
            Download::kNoServer,
            {FailureBox{kCouldNotDownload,
                        L"cannot download the WebView2 runtime installer: no answer", IDOK}}},
        // A temporary folder that is gone matters only once the installer is to be downloaded.
        MissingRuntimeCase{"CancelWithoutATemporaryFolder", IDCANCEL, true,
                           "WebView2 runtime not installed"},
        MissingRuntimeCase{"OkWithoutATemporaryFolder",
                           IDOK,
                           true,
                           "cannot download the WebView2 runtime installer: cannot create ",
                           Download::kNoServer,
                           {FailureBox{kCouldNotDownload, L"cannot create ", IDOK}}},
        MissingRuntimeCase{"OkAndTheDownloadTakesItsTime",
                           IDOK,
                           false,
                           "cannot download the WebView2 runtime installer: no answer: ",
                           Download::kSlow,
                           {FailureBox{kCouldNotDownload, L"no answer: ", IDOK}}},
        // Retry downloads again: the second answer is a file, which fails the signature check.
        MissingRuntimeCase{
            "RetryAfterTheServerAnswered404",
            IDOK,
            false,
            "the downloaded WebView2 runtime installer failed its signature check: ",
            Download::kNotFoundFirst,
            {FailureBox{kCouldNotDownload, L"the server answered with status 404", IDRETRY},
             FailureBox{L"not Microsoft's WebView2 runtime installer",
                        L"failed its signature check", IDOK}}},
        // Cancelling the download ends the program as Cancel in the first box does.
        MissingRuntimeCase{"CancelDuringTheDownload",
                           IDOK,
                           false,
                           "WebView2 runtime not installed",
                           Download::kStalled,
                           {},
                           WM_COMMAND,
                           MAKEWPARAM(IDCANCEL, BN_CLICKED)},
        MissingRuntimeCase{"CloseTheDownloadBox",
                           IDOK,
                           false,
                           "WebView2 runtime not installed",
                           Download::kStalled,
                           {},
                           WM_CLOSE,
                           0}),
    [](const auto& info) { return info.param.name; });

#ifdef DOVETUN_FAKE_LOADER_PATH
// The program in a folder of its own, with the fake web view as its WebView2 loader or with no
// loader at all (copied alone to the desktop, say).
struct FolderCase {
  const char* name;
  bool withFakeLoader;
  const wchar_t* environmentResult;  // DOVETUN_TEST_FAKE_ENVIRONMENT_RESULT, or none
  const wchar_t* reason;             // a piece of the failure box's reason; none: no box
  const char* errorText;             // a piece of the fatal error; none: exit status 0
  bool downloadPageOffered = false;
};

class ProgramFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProgramFolder, ShowsWhyItCannotStartOrOpensItsWindow) {
  const FolderCase& c = GetParam();
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("dovetun-program-folder-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "data");
  std::filesystem::copy_file(programPath(), folder / "dovetun-client.exe");
  if (c.withFakeLoader) {
    std::filesystem::copy_file(testing::WindowsPath(DOVETUN_FAKE_LOADER_PATH),
                               folder / "WebView2Loader.dll");
  }
  std::vector<std::wstring> environment = {L"APPDATA=" + (folder / "data").wstring(),
                                           L"LOCALAPPDATA=" + (folder / "data").wstring()};
  if (c.environmentResult != nullptr) {
    environment.push_back(std::wstring(L"DOVETUN_TEST_FAKE_ENVIRONMENT_RESULT=") +
                          c.environmentResult);
  }
  std::vector<std::wstring> boxTexts;
  bool windowShown = false;
  ChildResult run = RunChild(
      L"\"" + (folder / "dovetun-client.exe").wstring() + L"\"", environment,
      [&](DWORD processId) {
        for (const auto& window : WindowsOfProcess(processId)) {
          if (window.title != L"Dovetun Client" || !IsWindowVisible(window.handle)) continue;
          if (window.className == L"#32770") {
            boxTexts = testing::ChildTexts(window.handle);
            if (boxTexts.empty()) continue;
            PostMessageW(window.handle, kClickTaskDialogButton, IDOK, 0);
            return false;
          }
          windowShown = true;
          PostMessageW(window.handle, WM_CLOSE, 0, 0);
          return false;
        }
        return true;
      },
      kTimeoutMs);
  std::filesystem::remove_all(folder);

  ASSERT_FALSE(run.timedOut) << run.output;
  if (c.reason == nullptr) {
    EXPECT_TRUE(windowShown);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return;
  }
  EXPECT_FALSE(windowShown);
  EXPECT_NE(run.exitCode, 0u);
  EXPECT_NE(run.output.find(c.errorText), std::string::npos) << run.output;
  EXPECT_TRUE(anyContains(boxTexts, c.reason)) << joined(boxTexts);
  // The technical text, as on standard error, below the reason.
  std::string line = run.output.substr(run.output.find(c.errorText));
  line = line.substr(0, line.find_first_of("\r\n"));
  std::wstring technical(line.begin(), line.end());
  EXPECT_TRUE(anyContains(boxTexts, technical)) << joined(boxTexts) << " / " << line;
  EXPECT_EQ(anyContains(boxTexts, L"Open the WebView2 download page"), c.downloadPageOffered);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ProgramFolder,
    ::testing::Values(
        FolderCase{"CopiedAlone", false, nullptr, L"WebView2Loader.dll", "cannot load "},
        FolderCase{"RuntimeThatCannotStart", true, L"80070005", L"cannot open its window",
                   "cannot start the web view's browser: ", true},
        FolderCase{"WithTheStandInRuntime", true, nullptr, nullptr, nullptr}),
    [](const auto& info) { return info.param.name; });

// A folder of its own with the program, the stand-in runtime and the close-to-tray setting.
std::filesystem::path TrayProgramFolder(const char* name, bool closeToTray) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 (std::string(name) + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "data" / "dovetun-client");
  std::filesystem::copy_file(programPath(), folder / "dovetun-client.exe");
  std::filesystem::copy_file(testing::WindowsPath(DOVETUN_FAKE_LOADER_PATH),
                             folder / "WebView2Loader.dll");
  FILE* settings = _wfopen((folder / "data" / "dovetun-client" / "settings.json").c_str(), L"wb");
  if (settings != nullptr) {
    std::fputs(closeToTray ? "{\"close_to_tray\": true}" : "{\"close_to_tray\": false}", settings);
    std::fclose(settings);
  }
  return folder;
}

ChildResult RunTrayProgram(const std::filesystem::path& folder,
                           const std::function<bool(DWORD)>& watch) {
  return RunChild(
      L"\"" + (folder / "dovetun-client.exe").wstring() + L"\"",
      {L"APPDATA=" + (folder / "data").wstring(), L"LOCALAPPDATA=" + (folder / "data").wstring()},
      watch, kTimeoutMs);
}

// Whether the notification area holds the icon of the tray's window.
bool TrayIconShown(HWND tray) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = tray;
  icon.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &icon);
}

// With the close-to-tray setting off, the icon is there all the same and the notices use it;
// closing the window ends the program with status 0 and takes the icon away.
TEST(ProgramInTheTray, WithTheSettingOffHasItsIconAndEndsWithItsWindow) {
  if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
    GTEST_SKIP() << "this desktop has no notification area";
  }
  std::filesystem::path folder = TrayProgramFolder("dovetun-program-tray-off-", false);
  bool iconSeen = false, closed = false;
  HWND tray = nullptr;
  int notices = 0;
  ChildResult run = RunTrayProgram(folder, [&](DWORD processId) {
    HWND window = nullptr;
    for (const auto& found : WindowsOfProcess(processId)) {
      if (found.className == L"DovetunClientWindow") window = found.handle;
      if (found.className == L"DovetunClientTray") tray = found.handle;
      if (found.className == L"DovetunClientNotices") ++notices;
    }
    if (window == nullptr || tray == nullptr) return true;
    iconSeen = iconSeen || TrayIconShown(tray);
    if (iconSeen && !closed && IsWindowVisible(window)) {
      PostMessageW(window, WM_CLOSE, 0, 0);
      closed = true;
    }
    return true;
  });
  std::filesystem::remove_all(folder);

  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_TRUE(iconSeen);
  EXPECT_TRUE(closed);
  EXPECT_EQ(notices, 0) << "a second icon for the notices";
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_FALSE(TrayIconShown(tray)) << "the icon outlived the program";
}

// With the close-to-tray setting on and the stand-in runtime: the program's icon appears in the
// notification area, closing the window hides it and the program stays, a click on the icon
// shows the window again, and the menu's Quit ends the program with status 0.
TEST(ProgramInTheTray, OutlivesItsWindowUntilQuitFromTheIcon) {
  if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
    GTEST_SKIP() << "this desktop has no notification area";
  }
  constexpr UINT kIconMessage = WM_APP + 1;  // the tray's icon events, as it asks for them
  constexpr UINT kQuitCommand = 2;           // the tray menu's Quit
  std::filesystem::path folder = TrayProgramFolder("dovetun-program-tray-", true);

  enum class Step { kShown, kHidden, kQuit };
  Step step = Step::kShown;
  bool iconSeen = false;
  int hiddenFor = 0;  // watch calls, 100 ms apart
  ChildResult run = RunTrayProgram(folder, [&](DWORD processId) {
    HWND window = nullptr, tray = nullptr;
    for (const auto& found : WindowsOfProcess(processId)) {
      if (found.className == L"DovetunClientWindow") window = found.handle;
      if (found.className == L"DovetunClientTray") tray = found.handle;
    }
    if (window == nullptr || tray == nullptr) return true;
    iconSeen = iconSeen || TrayIconShown(tray);
    const bool visible = IsWindowVisible(window);
    if (step == Step::kShown && visible && iconSeen) {
      PostMessageW(window, WM_CLOSE, 0, 0);
      step = Step::kHidden;
    } else if (step == Step::kHidden && !visible && ++hiddenFor == 10) {
      PostMessageW(tray, kIconMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
    } else if (step == Step::kHidden && visible && hiddenFor >= 10) {
      PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kQuitCommand, 0), 0);
      step = Step::kQuit;
      return false;
    }
    return true;
  });
  std::filesystem::remove_all(folder);

  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_TRUE(iconSeen);
  EXPECT_GE(hiddenFor, 10) << "ended with its window";
  EXPECT_EQ(step, Step::kQuit) << run.output;
  EXPECT_EQ(run.exitCode, 0u) << run.output;
}
#endif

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
