// dovetun-tunnels.exe as a console program: arguments in UTF-8 from the wide command line, a key
// from standard input stored protected, list --json without keys, and a run the server refuses.
// clang-format off
// winsock2.h first: it brings in windows.h, and must precede it wherever Asio is used.
#include <winsock2.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
// standard input, inheriting this process's environment.
Ended runProgram(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                 const std::string& input = "") {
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
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &startup, &process)) {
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

}  // namespace
}  // namespace dovetun
