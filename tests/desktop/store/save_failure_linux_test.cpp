/*
 * Makes a save fail under a file size cap, checks that the old file survives unchanged, then saves
 * the same store again once the cap is gone.
 */
#include <gtest/gtest.h>

#include "desktop/store/config_manager.h"
#include "file_size_limit_linux.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

TEST(SaveFailureTest, AFailedWriteLeavesTheOldFileWhole) {
  testing::TempFolder folder;
  std::filesystem::path file = folder.Path() / "config.json";
  const std::string old = R"([{"id":"old"}])";
  testing::WriteFile(file, old);

  ConfigManager store(file.string());
  ASSERT_TRUE(store.Load());
  // Together the 101 records must exceed 4096 bytes, about 41 each, or the capped save would
  // succeed.
  for (int index = 0; index < 100; ++index) {
    store.AddConfig(testing::StoppedRecord(std::to_string(index)));
  }
  {
    testing::FileSizeLimit limit(4096);
    auto saved = store.Save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Text().ends_with(": File too large")) << saved.error().Text();
  }
  EXPECT_EQ(testing::ReadFile(file), old);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    // A lock file may remain, so only config.json should count.
    if (entry.path().extension() != ".lock") ++entries;
  }
  EXPECT_EQ(entries, 1u) << "the temporary file is left behind";

  ASSERT_TRUE(store.Save());
  ConfigManager again(file.string());
  ASSERT_TRUE(again.Load());
  // The loaded record plus the 100 added ones, kept in memory through the failed save.
  EXPECT_EQ(again.Configs.size(), 101u);
}

}  // namespace
}  // namespace dovetun
