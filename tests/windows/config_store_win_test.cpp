#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/os_error.h"
#include "desktop/store/config_manager.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

// Binary mode keeps line ends as they are on disk, which the check for '\r' relies on. A file that
// cannot be opened gives an empty string, which is different from the "[]" of an empty store.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The name holds non-ASCII and markup characters, so a round trip also covers encoding and
// escaping.
ProxyConfig sample(std::string id, std::string auth) {
  return ProxyConfig{.ID = std::move(id),
                     .Name = "开发服务器 <&>",
                     .ServerAddr = "1.2.3.4:7000",
                     .TunnelAddr = "7001",
                     .LocalAddr = "127.0.0.1:8080",
                     .Subdomain = "myapp",
                     .Proto = "tcp",
                     .ProxyPort = "18080",
                     .Auth = std::move(auth),
                     .AutoStart = true,
                     .Status = "stopped",
                     .ErrorMsg = "server rejected registration"};
}

TEST(ConfigStoreWindowsTest, SavesProtectedKeysAndLoadsThemBack) {
  // A user folder whose name is not ASCII, as on many systems.
  TestFolder test;
  std::filesystem::path folder = test.Path() / L"用户";
  ScopedEnvironment appData(L"AppData", folder.c_str());
  std::string path = getConfigPath();

  ConfigManager empty(path);
  ASSERT_TRUE(empty.Load());  // no file yet
  ASSERT_TRUE(empty.Save());
  EXPECT_EQ(readFile(folder / "dovetun-client" / "config.json"), "[]");

  ConfigManager store(path);
  store.AddConfig(sample("0123456789abcdef", "s3cret-key"));
  // An empty key has to come back empty, next to one that is stored protected.
  store.AddConfig(sample("fedcba9876543210", ""));
  ASSERT_TRUE(store.Save());
  std::string text = readFile(folder / "dovetun-client" / "config.json");
  EXPECT_EQ(text.find("s3cret-key"), std::string::npos);
  EXPECT_NE(text.find("\"auth\": \"dovetun-dpapi:v1:"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);  // line feeds only, as on every platform

  // A fresh manager, so that the comparison rests on what the file holds and not on what the first
  // one remembers.
  ConfigManager loaded(path);
  auto result = loaded.Load();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(loaded.Configs, store.Configs);
}

TEST(ConfigStoreWindowsTest, MissingFolderIsNoErrorButAFolderInPlaceOfTheFileIs) {
  TestFolder folder;
  ConfigManager missing((folder.Path() / "absent" / "config.json").string());
  EXPECT_TRUE(missing.Load());
  EXPECT_TRUE(missing.Configs.empty());

  std::filesystem::create_directory(folder.Path() / "config.json");
  ConfigManager folderInTheWay((folder.Path() / "config.json").string());
  auto result = folderInTheWay.Load();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find(OsError(ERROR_ACCESS_DENIED).Text()), std::string::npos)
      << result.error().Text();
}

// Virus scanners and sync tools open the file for a moment without letting it be replaced; a
// save waits a little for them instead of failing at once.
TEST(ConfigStoreWindowsTest, ASaveWaitsBrieflyForAnotherProgramHoldingTheFile) {
  struct Case {
    const char* name;
    DWORD heldMs;  // INFINITE: until the save has ended
    bool saved;
  };
  const Case cases[] = {
      {"held for a moment", 300, true},
      {"held throughout", INFINITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    std::filesystem::path path = folder.Path() / "config.json";
    ConfigManager first(path.string());
    // Puts "[]" on disk, the old content that a failed save must leave as it is.
    ASSERT_TRUE(first.Save());
    // FILE_SHARE_DELETE is left out: while this handle is open, others may read and write the file
    // but not delete it or rename over it.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release;
    if (c.heldMs != INFINITE) {
      // Lets go of the file 300 ms after the thread starts, while Save is expected to be still
      // trying. The handle is captured by value and belongs to this thread from here on.
      release = std::thread([held, ms = c.heldMs] {
        Sleep(ms);
        CloseHandle(held);
      });
    }
    ConfigManager store(path.string());
    store.AddConfig(sample("0123456789abcdef", ""));
    auto saved = store.Save();
    // Exactly one side closes the handle: the thread if there is one, else the test. Either way
    // the file is free before it is read below.
    if (release.joinable()) {
      release.join();
    } else {
      CloseHandle(held);
    }
    EXPECT_EQ(bool(saved), c.saved) << (saved ? "" : saved.error().Text());
    if (!c.saved && !saved) {
      // The system refuses with "access denied" (so does wine) or a sharing violation.
      const std::string& text = saved.error().Text();
      EXPECT_TRUE(text.find(OsError(ERROR_ACCESS_DENIED).Text()) != std::string::npos ||
                  text.find(OsError(ERROR_SHARING_VIOLATION).Text()) != std::string::npos)
          << text;
    }
    // Saved: the text is no longer "[]", so true meets true. Not saved: it is still "[]", so false
    // meets false.
    EXPECT_EQ(readFile(path) != "[]", c.saved);
    // No temporary file is left behind either way.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      EXPECT_EQ(entry.path().filename().wstring().find(L".tmp-"), std::wstring::npos)
          << entry.path().string();
    }
  }
}

// Temporary files that ended processes left behind (their names carry the writer's id) go at the
// next save; those of living processes, and names of another form, stay.
TEST(ConfigStoreWindowsTest, TemporaryFilesOfEndedProcessesGoAtTheNextSave) {
  TestFolder folder;
  const std::filesystem::path path = folder.Path() / "config.json";
  const std::wstring ended = L"config.json.tmp-4294967292-1a2b";  // no process has that id
  const std::wstring own = L"config.json.tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-3c4d";
  const std::wstring unknown = L"config.json.tmp-5e6f7a8b";
  for (const std::wstring& name : {ended, own, unknown}) {
    std::ofstream(folder.Path() / name) << "[]";
  }
  ConfigManager store(path.string());
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(store.Save());
  std::set<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    if (entry.path().extension() != L".lock") names.insert(entry.path().filename().wstring());
  }
  EXPECT_EQ(names, (std::set<std::wstring>{L"config.json", own, unknown}));
}

}  // namespace
}  // namespace dovetun
