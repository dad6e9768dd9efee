// dovetun-tunnels.exe as a console program: arguments in UTF-8 from the wide command line, a key
// from standard input stored protected, list --json without keys, and a run the server refuses.
// clang-format off
// winsock2.h first: it brings in windows.h, and must precede it wherever Asio is used.
#include <winsock2.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf16_win.h"
#include "test_relay_server/relay_server.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct Ended {
  DWORD status = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// Runs the program with arguments (none may hold a space or a quotation mark) and input on its
// standard input, inheriting this process's environment; in a console of its own, or with
// kThisConsole in this process's console; whileRunning, when given, is called once it started.
constexpr DWORD kOwnConsole = CREATE_NO_WINDOW;
constexpr DWORD kThisConsole = 0;
Ended runProgram(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                 const std::string& input = "", DWORD console = kOwnConsole,
                 const std::function<void(const PROCESS_INFORMATION&)>& whileRunning = {}) {
  std::string path = DOVETUN_TUNNELS_PATH;
  if (path.starts_with('/')) path = "Z:" + path;  // wine reaches Unix paths through Z:
  std::wstring commandLine = L"\"" + Widen(path) + L"\"";
  for (const std::string& argument : arguments) commandLine += L" " + Widen(argument);

  // Files of their own per run: under wine a finished child's handles may close a moment late.
  static int runs = 0;
  std::wstring tag = std::to_wstring(++runs);
  std::filesystem::path inPath = folder / (L"stdin-" + tag);
  std::filesystem::path outPath = folder / (L"stdout-" + tag);
  std::filesystem::path errPath = folder / (L"stderr-" + tag);
  std::ofstream(inPath, std::ios::binary) << input;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = CreateFileW(inPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  Ended ended;
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, console, nullptr, nullptr,
                     &startup, &process)) {
    if (whileRunning) whileRunning(process);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &ended.status);
    } else {
      TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE handle : {in, out, err}) CloseHandle(handle);
  ended.out = readFile(outPath);
  ended.err = readFile(errPath);
  return ended;
}

TEST(TunnelsWindowsTest, AddsListsAndRunsFromTheConsole) {
  TestFolder test;
  ScopedEnvironment appData(L"APPDATA", test.Path().c_str());
  testing::RelayServer refusing(testing::RelayOptions{.replyType = 3});

  Ended added =
      runProgram(test.Path(),
                 {"add", "--name", "开发服务器", "--server-addr", refusing.ControlAddress(),
                  "--tunnel-addr", std::to_string(refusing.TunnelPort()), "--local-addr",
                  "127.0.0.1:1", "--subdomain", "myapp", "--proto", "tcp", "--auth"},
                 "s3cret\r\n");
  ASSERT_EQ(added.status, 0u) << added.err;

  std::string file = readFile(test.Path() / "dovetun-client" / "config.json");
  EXPECT_NE(file.find("\"name\": \"开发服务器\""), std::string::npos) << file;
  EXPECT_NE(file.find("dovetun-dpapi:v1:"), std::string::npos) << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos);

  Ended listed = runProgram(test.Path(), {"list", "--json"});
  EXPECT_EQ(listed.status, 0u) << listed.err;
  EXPECT_NE(listed.out.find("\"name\": \"开发服务器\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\"auth\""), std::string::npos) << listed.out;

  Ended ran = runProgram(test.Path(), {"run", "开发服务器"});
  EXPECT_EQ(ran.status, 1u);
  EXPECT_EQ(refusing.WaitRegistration(std::chrono::seconds(5)), "s3cret|myapp|tcp|");
  EXPECT_NE(ran.err.find("开发服务器: server rejected registration"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find("s3cret"), std::string::npos);
}

// The console's code pages belong to the console: the programs that run in it after this one find
// them as they were, whatever the program ended with.
TEST(TunnelsWindowsTest, LeavesTheConsoleCodePagesAsItFoundThem) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  ASSERT_TRUE(SetConsoleOutputCP(437));
  ASSERT_TRUE(SetConsoleCP(437));
  TestFolder test;
  ScopedEnvironment appData(L"APPDATA", test.Path().c_str());
  const std::vector<std::string> runs[] = {{"--version"}, {"list"}, {"edit"}, {"run", "none"}};
  for (const std::vector<std::string>& arguments : runs) {
    Ended ended = runProgram(test.Path(), arguments, "", kThisConsole);
    EXPECT_NE(ended.status, 0xFFFFFFFFu) << arguments[0];
    EXPECT_EQ(GetConsoleOutputCP(), 437u) << arguments[0];
    EXPECT_EQ(GetConsoleCP(), 437u) << arguments[0];
  }
  FreeConsole();
}

// Returns the top-level window of class className that process id owns, or none.
HWND windowOf(DWORD processId, const wchar_t* className) {
  struct Search {
    DWORD processId;
    const wchar_t* className;
    HWND found = nullptr;
  } search{processId, className};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* search = reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner != search->processId || std::wstring(name) != search->className) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A console program that loads user32 hears of logoff and shutdown only as messages to its
// top-level windows: the hidden one agrees to the session's end, then stops the runs, and the
// program leaves with status 0.
TEST(TunnelsWindowsTest, TheSessionsEndStopsTheRuns) {
  TestFolder test;
  ScopedEnvironment appData(L"APPDATA", test.Path().c_str());
  testing::RelayServer relay;
  Ended added =
      runProgram(test.Path(), {"add", "--name", "web", "--server-addr", relay.ControlAddress(),
                               "--tunnel-addr", std::to_string(relay.TunnelPort()), "--local-addr",
                               "127.0.0.1:1", "--subdomain", "web", "--proto", "tcp"});
  ASSERT_EQ(added.status, 0u) << added.err;

  Ended ran = runProgram(
      test.Path(), {"run", "web"}, "", kOwnConsole, [&](const PROCESS_INFORMATION& process) {
        ASSERT_EQ(relay.WaitRegistration(std::chrono::seconds(20)), "|web|tcp|");
        HWND window = nullptr;
        for (int tries = 0; tries < 200 && window == nullptr; ++tries) {
          window = windowOf(process.dwProcessId, L"DovetunTunnelsSession");
          if (window == nullptr) Sleep(50);
        }
        ASSERT_NE(window, nullptr);
        DWORD_PTR answer = 0;
        ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                      5000, &answer),
                  0);
        EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
        // Posted: the window waits while the program leaves.
        PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      });
  EXPECT_EQ(ran.status, 0u) << ran.err;
  EXPECT_NE(ran.err.find("stopping"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace dovetun
