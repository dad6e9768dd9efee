#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "desktop/store/config_manager.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

// Limits the size of files this process writes, so a write past it fails midway (EFBIG), as a
// full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_;
  void (*oldHandler_)(int);
};

TEST(SaveFailureTest, AFailedWriteLeavesTheOldFileWhole) {
  testing::TempFolder folder;
  std::filesystem::path file = folder.Path() / "config.json";
  const std::string old = R"([{"id":"old"}])";
  testing::WriteFile(file, old);

  ConfigManager store(file.string());
  ASSERT_TRUE(store.Load());
  for (int index = 0; index < 100; ++index) {
    ProxyConfig config;
    config.ID = std::to_string(index);
    store.AddConfig(config);
  }
  {
    FileSizeLimit limit(4096);
    auto saved = store.Save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Text().ends_with(": File too large")) << saved.error().Text();
  }
  EXPECT_EQ(testing::ReadFile(file), old);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "the temporary file is left behind";

  ASSERT_TRUE(store.Save());
  ConfigManager again(file.string());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Configs.size(), 101u);
}

}  // namespace
}  // namespace dovetun
