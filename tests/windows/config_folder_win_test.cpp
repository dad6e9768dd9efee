/*
 * Checks where the client's config file lands and how its folders are made, against real folders
 * on disk. Each test runs with its own TestFolder as the current folder and, where AppData
 * matters, sets it before asking for the path. getConfigPath is checked for its side effect as
 * well: the folder must exist once the path is returned.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "desktop/store/config_folder.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/file_io.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

// Runs the test in its own current folder, for the relative paths that a missing AppData gives.
class ConfigPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
  }
  // Leaves the folder before the fixture's members are destroyed, since Windows does not delete a
  // folder that is a process's current one.
  void TearDown() override { std::filesystem::current_path(previous); }

  TestFolder folder;
  std::filesystem::path previous;
};

TEST_F(ConfigPathTest, UsesAppDataMatchedWithoutRegardToCase) {
  std::filesystem::path base = folder.Path() / L"Roaming 用户";
  ScopedEnvironment appData(L"APPDATA", base.c_str());
  EXPECT_EQ(UserConfigFolder(), base);

  std::string path = getConfigPath();
  EXPECT_EQ(path, (base / "dovetun-client" / "config.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(base / "dovetun-client"));
}

TEST_F(ConfigPathTest, FallsBackToTheCurrentFolderWhenAppDataIsUnsetOrEmpty) {
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ScopedEnvironment appData(L"AppData", value);
    EXPECT_EQ(UserConfigFolder(), ".");
    // The path is relative, without a leading ".\", so it lands in the current folder chosen by
    // SetUp.
    EXPECT_EQ(getConfigPath(), "dovetun-client\\config.json");
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "dovetun-client"));
  }
}

TEST_F(ConfigPathTest, MakeFoldersCreatesParentsAndReportsAFileInTheWay) {
  std::filesystem::path deep = folder.Path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeFolders(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeFolders(deep));  // an existing folder is fine

  HANDLE file = CreateFileW((folder.Path() / "file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Closed at once, so that the file's existence alone, not an open handle, blocks the folder.
  CloseHandle(file);
  auto blocked = MakeFolders(folder.Path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("mkdir ")) << blocked.error().Text();
}

}  // namespace
}  // namespace dovetun
