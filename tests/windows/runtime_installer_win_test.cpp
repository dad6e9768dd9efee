// The runtime check's pieces that run without a WebView2 runtime: the version rule, the test-only
// address, the installer's product names, and the download that must leave nothing behind when it
// fails or brings a file that is not Microsoft's runtime installer.
// clang-format off
#include <winsock2.h>  // before anything that brings windows.h
// clang-format on

#include "desktop/window/webview2/runtime_installer_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop/window/webview2/webview2_runtime_win.h"
#include "tests/windows/child_process.h"
#include "tests/windows/loopback_server.h"
#include "tests/windows/under_wine.h"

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
    EXPECT_TRUE(source.folder.empty());  // the temporary folder, looked up only when needed
  }
}

TEST(InstallerProduct, IsMicrosoftsEdgeUpdateOrWebView2) {
  struct Case {
    const wchar_t* company;
    const wchar_t* product;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {L"Microsoft Corporation", L"Microsoft Edge Update", nullptr},
      {L"Microsoft Corporation", L"Microsoft Edge WebView2 Runtime", nullptr},
      {L"Microsoft Corporation", L"Microsoft Edge", nullptr},
      {L"Microsoft Corporation", L"wv2winrt", "its product is \"wv2winrt\""},
      {L"Microsoft Corporation", L"Microsoft EdgeHTML", "its product is \"Microsoft EdgeHTML\""},
      {L"Microsoft Corporation", L" Microsoft Edge Update",
       "its product is \" Microsoft Edge Update\""},
      {L"Microsoft Corporation", L"microsoft edge update",
       "its product is \"microsoft edge update\""},
      {L"Microsoft Corporation", L"", "its product is \"\""},
      {L"Contoso Ltd.", L"Microsoft Edge Update", "its company is \"Contoso Ltd.\""},
      {L"Microsoft Corporation Ltd.", L"Microsoft Edge Update",
       "its company is \"Microsoft Corporation Ltd.\""},
      {L"", L"Microsoft Edge Update", "its company is \"\""},
      {L"Microsoft Corporation", L"\u00e9dition",
       "its product is \"\xc3\xa9"
       "dition\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.product).string());
    Result<> checked = CheckInstallerProduct(c.company, c.product);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), c.refusal);
    }
  }
  // The tests' own expected name replaces Microsoft's.
  EXPECT_TRUE(CheckInstallerProduct(L"Microsoft Corporation", L"wv2winrt", L"wv2winrt"));
  EXPECT_FALSE(
      CheckInstallerProduct(L"Microsoft Corporation", L"Microsoft Edge Update", L"wv2winrt"));
}

// The names come from a program's version resource: the SDK's wv2winrt.exe names Microsoft
// Corporation and "wv2winrt"; the stand-in installer has no version resource.
TEST(InstallerProduct, IsReadFromTheVersionResource) {
  struct Case {
    const char* program;
    const wchar_t* testProduct;  // nullptr: the installer's own
    const char* refusal;         // nullptr: accepted
  };
  const Case cases[] = {
      {DOVETUN_MICROSOFT_SIGNED_PROGRAM, nullptr, "its product is \"wv2winrt\""},
      {DOVETUN_MICROSOFT_SIGNED_PROGRAM, L"wv2winrt", nullptr},
      {DOVETUN_MICROSOFT_SIGNED_PROGRAM, L"wv2winrt.exe", "its product is \"wv2winrt\""},
      {DOVETUN_INSTALLER_STUB, L"installer_stub", "its version information cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SetEnvironmentVariableW(L"DOVETUN_TEST_WEBVIEW2_INSTALLER_PRODUCT", c.testProduct);
    Result<> checked = CheckRuntimeInstaller(testing::WindowsPath(c.program));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().Text().starts_with(c.refusal)) << checked.error().Text();
    }
  }
  SetEnvironmentVariableW(L"DOVETUN_TEST_WEBVIEW2_INSTALLER_PRODUCT", nullptr);
}

// A one-shot HTTP server on 127.0.0.1: answers one request with the given bytes, or, with none,
// closes the connection at once.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer)
      : server([answer = std::move(answer)](SOCKET client) {
          testing::AnswerRequest(client, answer);
          shutdown(client, SD_SEND);
        }) {}
  std::wstring url() const { return server.Url(L"/setup.exe"); }

 private:
  testing::LoopbackServer server;
};

std::string httpAnswer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string readFile(const std::wstring& path) {
  std::string bytes;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// How many processes this test program has started so far, counted by a job object that it puts
// itself in the first time (its children join the job when they start).
DWORD processesStarted() {
  static HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created != nullptr && !AssignProcessToJobObject(created, GetCurrentProcess())) {
      CloseHandle(created);
      created = nullptr;
    }
    return created;
  }();
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  EXPECT_TRUE(job != nullptr && QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                                          &accounting, sizeof accounting, nullptr));
  return accounting.TotalProcesses;
}

// The stand-in installer writes a mark file named in DOVETUN_TEST_INSTALLER_MARK when it runs.
class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::remove(mark);
    SetEnvironmentVariableW(L"DOVETUN_TEST_INSTALLER_MARK", mark.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"DOVETUN_TEST_INSTALLER_MARK", nullptr);
    SetEnvironmentVariableW(kProductVariable, nullptr);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(mark);
  }
  Result<> installFrom(const std::string& answer) {
    OneShotServer server(answer);
    return InstallRuntime({server.url(), folder});
  }

  static constexpr const wchar_t* kProductVariable = L"DOVETUN_TEST_WEBVIEW2_INSTALLER_PRODUCT";
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() /
      ("dovetun-installer-test-" + std::to_string(GetCurrentProcessId()));
  const std::filesystem::path folder = base / "download";
  const std::filesystem::path mark = base.wstring() + L"-ran";
};

TEST_F(InstallerRun, FailsWithItsReasonLeavesNoFileAndRunsNothing) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the connection is closed without an answer
    std::string errorStart;
  };
  std::string unsignedStub = readFile(testing::WindowsPath(DOVETUN_INSTALLER_STUB));
  std::string microsoftNamedStub =
      readFile(testing::WindowsPath(DOVETUN_MICROSOFT_NAMED_INSTALLER_STUB));
  std::string otherSignedStub = readFile(testing::WindowsPath(DOVETUN_OTHER_SIGNED_INSTALLER_STUB));
  ASSERT_FALSE(unsignedStub.empty());
  ASSERT_FALSE(microsoftNamedStub.empty());
  ASSERT_FALSE(otherSignedStub.empty());
  // Signed with certificates of their own, which Windows finds no trusted root for ("no valid
  // signature"); wine 8 lets such a signature pass, and the signer's name or the chain's root
  // fails the check.
  bool wine = testing::UnderWine();
  const std::string signatureCheck =
      "the downloaded WebView2 runtime installer failed its signature check: ";
  const std::string noValidSignature = signatureCheck + "no valid signature: ";
  const Case cases[] = {
      {"not found", httpAnswer("404 Not Found", "no such file"),
       "cannot download the WebView2 runtime installer: the server answered with status 404"},
      {"no answer", "", "cannot download the WebView2 runtime installer: no answer: "},
      {"not a signed program", httpAnswer("200 OK", "MZ this is no program"), noValidSignature},
      {"an unsigned program", httpAnswer("200 OK", unsignedStub), noValidSignature},
      {"a program signed with a test certificate naming Microsoft",
       httpAnswer("200 OK", microsoftNamedStub),
       wine ? signatureCheck + "the signature does not chain to a Microsoft root"
            : noValidSignature},
      {"a program signed with a test certificate of another company",
       httpAnswer("200 OK", otherSignedStub),
       wine ? signatureCheck + "signed by Contoso Ltd., not by Microsoft" : noValidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<> installed = installFrom(c.answer);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().Text().starts_with(c.errorStart)) << installed.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

// The stand-in installer itself runs when it is given as a file the check passes over: nothing
// holds it open for writing while it starts.
TEST(InstallerStub, WritesItsMarkWhenRun) {
  std::filesystem::path mark = std::filesystem::temp_directory_path() /
                               ("dovetun-stub-mark-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(mark);
  SetEnvironmentVariableW(L"DOVETUN_TEST_INSTALLER_MARK", mark.c_str());
  std::wstring command = L"\"" + testing::WindowsPath(DOVETUN_INSTALLER_STUB) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  SetEnvironmentVariableW(L"DOVETUN_TEST_INSTALLER_MARK", nullptr);
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
}

// A program that Microsoft signed, from the WebView2 SDK package: its chain ends in "Microsoft Root
// Certificate Authority 2011", and its version resource names Microsoft Corporation and the
// product "wv2winrt", which the test names as the one expected. It passes the checks and is run;
// whatever it does then (under wine without .NET it cannot start its runtime), it was started and
// waited for.
TEST_F(InstallerRun, RunsAProgramThatMicrosoftSigned) {
  std::string program = readFile(testing::WindowsPath(DOVETUN_MICROSOFT_SIGNED_PROGRAM));
  ASSERT_FALSE(program.empty());
  SetEnvironmentVariableW(kProductVariable, L"wv2winrt");
  DWORD startedBefore = processesStarted();
  Result<> installed = installFrom(httpAnswer("200 OK", program));
  EXPECT_EQ(processesStarted(), startedBefore + 1);
  std::printf("the Microsoft-signed program: %s\n",
              installed ? "ran and ended with status 0" : installed.error().Text().c_str());
  if (!installed) {
    EXPECT_TRUE(
        installed.error().Text().starts_with("the WebView2 runtime installer ended with status "))
        << installed.error().Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The same program without the tests' product name: Microsoft signed it, but it is not the
// runtime's installer, so it is refused, never started, and deleted.
TEST_F(InstallerRun, RefusesAProgramThatMicrosoftSignedForAnotherProduct) {
  std::string program = readFile(testing::WindowsPath(DOVETUN_MICROSOFT_SIGNED_PROGRAM));
  ASSERT_FALSE(program.empty());
  DWORD startedBefore = processesStarted();
  Result<> installed = installFrom(httpAnswer("200 OK", program));
  EXPECT_EQ(processesStarted(), startedBefore);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(),
            "the downloaded file is not the WebView2 runtime's installer: its product is "
            "\"wv2winrt\"");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A download that stalls: the server takes the request and, by the case, answers nothing or a
// part of a file whose size it announced, then holds the connection until the test ends.
TEST_F(InstallerRun, ACancelledDownloadReportsItsProgressFailsAsCancelledAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string answer;
    bool progressSeen;  // the size was announced and a part of it came
  };
  const Case cases[] = {
      {"waiting for the answer", "", false},
      {"waiting for the rest of the file",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'M'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE testEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::optional<Result<>> installed;
    std::atomic<std::uint64_t> lastReceived = 0, lastTotal = 0;
    {
      testing::LoopbackServer server([&](SOCKET client) {
        testing::AnswerRequest(client, c.answer);
        SetEvent(requested);
        WaitForSingleObject(testEnded, 30000);
      });
      InstallWatch watch;
      watch.onProgress = [&](std::uint64_t received, std::uint64_t total) {
        lastReceived = received;
        lastTotal = total;
      };
      std::thread installer([&] {
        installed = InstallRuntime({server.Url(L"/setup.exe"), folder}, &watch);
      });
      ASSERT_EQ(WaitForSingleObject(requested, 10000), WAIT_OBJECT_0);
      // What was sent has arrived once the download waits for more.
      if (c.progressSeen) {
        for (int i = 0; i < 100 && lastReceived == 0; ++i) Sleep(50);
      }
      watch.Cancel();
      // Windows' WinHTTP ends the waiting call when Cancel closes its handle; wine's goes on
      // waiting until the connection ends (the progress box does not wait for that).
      SetEvent(testEnded);
      installer.join();
    }
    CloseHandle(requested);
    CloseHandle(testEnded);
    ASSERT_TRUE(installed);
    ASSERT_FALSE(*installed);
    EXPECT_EQ(installed->error().Text(),
              "cannot download the WebView2 runtime installer: the download was cancelled");
    if (c.progressSeen) {
      EXPECT_EQ(lastReceived, 1000u);
      EXPECT_EQ(lastTotal, 100000u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

}  // namespace
}  // namespace dovetun
