/*
 * Switches launch at login on and off through the two calls under test, and checks the desktop
 * entry they write and read. The fixture points XDG_CONFIG_HOME at a temporary folder, so both
 * calls work on an autostart entry there and not on the user's own. One test follows an entry from
 * absent to written and removed; the other plants entries of its own making and checks how they
 * are read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "desktop/launch_at_login/launch_at_login.h"
#include "tests/desktop/store/store_test_support.h"

namespace dovetun {
namespace {

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const {
    return folder.Path() / "autostart" / "dovetun-client.desktop";
  }

  // Must stay declared before configHome: members are initialized in declaration order, and
  // configHome's initializer reads this folder's path.
  testing::TempFolder folder;
  testing::ScopedEnvironment configHome{"XDG_CONFIG_HOME", folder.Path().string()};
};

TEST_F(LaunchAtLoginTest, WritesReplacesAndRemovesTheEntry) {
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
  // Switching off with no entry present is an error, not a quiet success, and its text is the
  // system's own message for ENOENT.
  auto removeAbsent = SetLaunchAtLogin(false);
  ASSERT_FALSE(removeAbsent);
  EXPECT_EQ(removeAbsent.error().Text(), std::system_category().message(ENOENT));
  EXPECT_FALSE(IsLaunchAtLoginEnabled());

  ASSERT_TRUE(SetLaunchAtLogin(true));
  // The second call finds the entry already there and must replace it without failing.
  ASSERT_TRUE(SetLaunchAtLogin(true));
  EXPECT_TRUE(IsLaunchAtLoginEnabled());
  std::string content = testing::ReadFile(entry());
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(content.starts_with("[Desktop Entry]\n")) << content;
  EXPECT_NE(content.find("\nExec=\"" + executable + "\"\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos) << content;

  ASSERT_TRUE(SetLaunchAtLogin(false));
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(LaunchAtLoginTest, ReadsEntriesWrittenByOthers) {
  struct Case {
    const char* content;
    bool enabled;
  };
  // Hidden counts only inside [Desktop Entry], with or without spaces around the equals sign, so
  // the one under [Desktop Action quit] leaves the entry on. An Exec before that group, or in
  // another one, does not make an entry.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", true},
      {"# written by hand\n\n[Desktop Entry]\r\nExec=x\r\nHidden=false\r\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},
      {"[Other Group]\nExec=x\n", false},
      {"Exec=x\n[Desktop Entry]\n", false},
      {"", false},
  };
  std::filesystem::create_directories(entry().parent_path());
  for (const Case& testCase : cases) {
    testing::WriteFile(entry(), testCase.content);
    EXPECT_EQ(IsLaunchAtLoginEnabled(), testCase.enabled) << testCase.content;
  }
  // A hidden entry is replaced by a shown one.
  ASSERT_TRUE(SetLaunchAtLogin(true));
  EXPECT_TRUE(IsLaunchAtLoginEnabled());

  // A directory in the entry's place exists but cannot be read as a file; it must read as off.
  std::filesystem::remove(entry());
  std::filesystem::create_directory(entry());
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
}

}  // namespace
}  // namespace dovetun
