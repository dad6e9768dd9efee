// The configuration file as users and accidents leave it: linked from elsewhere, not a regular
// file, far too large, or unreadable with a key in the clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "desktop/store/config_manager.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class OddFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.Path() / "config.json"; }
  std::filesystem::path badCopy() const { return folder.Path() / "config.json.bad"; }

  static unsigned modeOf(const std::filesystem::path& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  }

  // The names in a folder, but for the data folder of the key store.
  std::set<std::string> entries(const std::filesystem::path& where) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(where)) {
      if (entry.path().filename() != "data") names.insert(entry.path().filename().string());
    }
    return names;
  }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", (folder.Path() / "data").string()};
  testing::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// The copy of a file that failed to load is no more readable than the file, and private to the
// user when the file may hold a key in the clear.
TEST_F(OddFileTest, KeptCopyIsAsPrivateAsTheFile) {
  struct Case {
    const char* name;
    std::string content;
    unsigned fileMode;
    unsigned copyMode;
  };
  const Case cases[] = {
      {"cut off, private", R"([{"id":"a","auth":"PLAINSECRET")", 0600, 0600},
      {"cut off, readable: a key may be in it", R"([{"id":"a")", 0644, 0600},
      {"mismatch, no key", R"([{"id":"a","auto_start":"yes"}])", 0640, 0640},
      {"mismatch, plain key", R"([{"id":"a","auth":"PLAINSECRET","auto_start":1}])", 0644, 0600},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(badCopy());
    WriteFile(file(), testCase.content);
    ASSERT_EQ(chmod(file().c_str(), testCase.fileMode), 0);
    ConfigManager store(file().string());
    ASSERT_FALSE(store.Load());
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadFile(badCopy()), testCase.content);
    EXPECT_EQ(modeOf(badCopy()), testCase.copyMode);
  }
}

// A configuration file kept elsewhere (a dotfiles repository) and linked into the settings
// folder stays linked: the save replaces the file the links finally name.
TEST_F(OddFileTest, SaveWritesThroughLinks) {
  std::filesystem::path dotfiles = folder.Path() / "dotfiles";
  std::filesystem::create_directories(dotfiles / "app");
  struct Case {
    const char* name;
    std::function<void()> link;  // makes file() a link to dotfiles/app/config.json
  };
  const Case cases[] = {
      {"relative link",
       [&] { std::filesystem::create_symlink("dotfiles/app/config.json", file()); }},
      {"chain of links",
       [&] {
         std::filesystem::create_symlink("app/config.json", dotfiles / "current");
         std::filesystem::create_symlink(dotfiles / "current", file());
       }},
      {"link to a file not yet there",
       [&] {
         std::filesystem::remove(dotfiles / "app/config.json");
         std::filesystem::create_symlink(dotfiles / "app/config.json", file());
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(file());
    std::filesystem::remove(dotfiles / "current");
    WriteFile(dotfiles / "app/config.json", R"([{"id":"old"}])");
    ASSERT_EQ(chmod((dotfiles / "app/config.json").c_str(), 0600), 0);
    testCase.link();

    ConfigManager store(file().string());
    ASSERT_TRUE(store.Load());
    store.AddConfig(testing::StoppedRecord("new"));
    ASSERT_TRUE(store.Save());

    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    std::string written = ReadFile(dotfiles / "app/config.json");
    EXPECT_NE(written.find("\"new\""), std::string::npos) << written;
    if (store.Configs.size() == 2) {
      EXPECT_EQ(modeOf(dotfiles / "app/config.json"), 0600u) << "the replaced file's mode";
    }
    EXPECT_EQ(entries(dotfiles / "app"), std::set<std::string>{"config.json"});
    EXPECT_EQ(entries(folder.Path()),
              (std::set<std::string>{"config.json", "config.json.lock", "dotfiles"}));
  }
}

// A pipe, a device or a huge file in the file's place loads nothing, at once, and the next save
// moves it aside as the kept copy and writes a regular file.
TEST_F(OddFileTest, WhatCannotBeReadWholeIsAnUnloadableFile) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"pipe", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file()); }},
      {"larger than 64 MiB",
       [&] {
         // Sparse: it takes no room on the disk.
         int descriptor = open(file().c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(descriptor, 0);
         ASSERT_EQ(ftruncate(descriptor, off_t{64} * 1024 * 1024 + 1), 0);
         close(descriptor);
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(file());
    std::filesystem::remove(badCopy());
    testCase.make();
    auto kind = std::filesystem::symlink_status(file()).type();

    ConfigManager store(file().string());
    ASSERT_FALSE(store.Load());
    EXPECT_TRUE(store.Configs.empty());
    store.AddConfig(testing::StoppedRecord("new"));
    ASSERT_TRUE(store.Save());

    EXPECT_EQ(std::filesystem::symlink_status(badCopy()).type(), kind);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
    ConfigManager again(file().string());
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(again.Configs.size(), 1u);
    EXPECT_EQ(again.Configs[0].ID, "new");
  }
}

}  // namespace
}  // namespace dovetun
