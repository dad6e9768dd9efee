// The runtime check's pieces that run without a WebView2 runtime: the version rule, the test-only
// address, and the download that must leave nothing behind when it fails or brings a file that is
// not Microsoft's.
// clang-format off
#include <winsock2.h>  // before anything that brings windows.h
// clang-format on

#include "desktop/window/runtime_installer_win.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "desktop/window/webview2_runtime_win.h"

namespace dovetun {
namespace {

TEST(RuntimeVersion, AtLeastTheMinimum) {
  struct Case {
    const wchar_t* installed;
    bool enough;
  };
  const Case cases[] = {
      {L"94.0.992.31", true},
      {L"94.0.992.30", false},
      {L"94.0.993.0", true},
      {L"93.9.9999.99", false},
      {L"120.0.2210.91", true},
      {L"94.0.992.31 beta", true},
      {L"94.0.992.30 canary", false},
      {L"95", true},
      {L"94.0", false},
      {L"", false},
      {L"beta", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuntimeVersionAtLeast(c.installed, kMinimumRuntimeVersion), c.enough)
        << std::filesystem::path(c.installed).string();
  }
}

class InstallerAddress : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(kVariable, nullptr); }
  static constexpr const wchar_t* kVariable = L"DOVETUN_TEST_WEBVIEW2_INSTALLER_URL";
};

TEST_F(InstallerAddress, IsMicrosoftsOverHttpsUnlessATestGivesOneOnThisMachine) {
  struct Case {
    const wchar_t* setting;  // nullptr: unset
    bool taken;
  };
  const Case cases[] = {
      {nullptr, false},
      {L"http://127.0.0.1:8080/setup.exe", true},
      {L"http://127.0.0.1/setup.exe", true},
      {L"http://localhost:8080/setup.exe", false},
      {L"http://example.com/setup.exe", false},
      {L"https://127.0.0.1.example.com:8080/setup.exe", false},
      {L"http://127.0.0.1@example.com/setup.exe", false},
      {L"http://127.0.0.1:80@example.com/setup.exe", false},
      {L"https://127.0.0.1:8443/setup.exe", false},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(kVariable, c.setting);
    InstallerSource source = DefaultInstallerSource();
    if (c.taken) {
      EXPECT_EQ(source.url, c.setting);
    } else {
      EXPECT_TRUE(source.url.starts_with(L"https://go.microsoft.com/"))
          << std::filesystem::path(source.url).string();
    }
    EXPECT_EQ(source.folder, std::filesystem::temp_directory_path());
  }
}

// A one-shot HTTP server on 127.0.0.1: answers one request with the given bytes, or, with none,
// closes the connection at once.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int received = recv(client, buffer, sizeof buffer, 0);
        if (received <= 0) break;
        request.append(buffer, received);
      }
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    });
  }
  ~OneShotServer() {
    closesocket(listener_);  // ends an accept that never came
    thread_.join();
  }
  std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/setup.exe"; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

std::string httpAnswer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A small program that is not signed: this test program itself.
std::string unsignedProgram() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string bytes;
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

TEST(InstallRuntime, FailsWithItsReasonAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the connection is closed without an answer
    const char* errorStart;
  };
  const Case cases[] = {
      {"not found", httpAnswer("404 Not Found", "no such file"),
       "cannot download the WebView2 runtime installer: the server answered with status 404"},
      {"no answer", "", "cannot download the WebView2 runtime installer: no answer: "},
      {"not a signed program", httpAnswer("200 OK", "MZ this is no program"),
       "the downloaded WebView2 runtime installer failed its signature check: no valid "
       "signature: "},
      {"an unsigned program", httpAnswer("200 OK", unsignedProgram()),
       "the downloaded WebView2 runtime installer failed its signature check: no valid "
       "signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("dovetun-installer-test-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Result<> installed;
    {
      OneShotServer server(c.answer);
      installed = InstallRuntime({server.url(), folder});
    }
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().Text().starts_with(c.errorStart)) << installed.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace dovetun
