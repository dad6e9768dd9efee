// A keyring that takes calls and never answers (see with_silent_bus.sh): it is waited for once,
// not once per key.
#include "silent_keyring_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/store/config_manager.h"
#include "desktop/store/key_protection.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

using testing::WriteFile;

class SilentKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DOVETUN_TEST_SILENT_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs with_silent_bus.sh";
    }
    ASSERT_TRUE(keyring.Owned());
    ForgetMasterKeys();
    // The master key was put in the keyring once: no key file stands in for it.
    std::filesystem::create_directories(folder.Path() / "dovetun-client");
    WriteFile(folder.Path() / "dovetun-client" / "master-key-in-keyring", "");
  }
  void TearDown() override { ForgetMasterKeys(); }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder.Path().string()};
  testing::SilentKeyring keyring;
};

TEST_F(SilentKeyringTest, IsWaitedForOnceNotOncePerKey) {
  // Keys sealed with the keyring's master key, which cannot be had now.
  const std::string sealed =
      "dovetun-secretbox:v1:keyring:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::string text = "[";
  for (int index = 0; index < 4; ++index) {
    text += std::string(index == 0 ? "" : ",") + R"({"id":")" + std::to_string(index) +
            R"(","auth":")" + sealed + R"("})";
  }
  WriteFile(folder.Path() / "config.json", text + "]");

  // What one question to the keyring costs, once the bus library has met it.
  ASSERT_FALSE(UnprotectKey(sealed));
  ForgetMasterKeys();
  int before = keyring.Calls();
  ASSERT_FALSE(UnprotectKey(sealed));
  int oneQuestion = keyring.Calls() - before;
  ASSERT_GT(oneQuestion, 0);
  ForgetMasterKeys();

  before = keyring.Calls();
  ConfigManager store((folder.Path() / "config.json").string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(keyring.Calls() - before, oneQuestion) << "the load asked once per key";
  for (const ProxyConfig& config : store.Configs) EXPECT_EQ(config.ProtectedAuth, sealed);

  // Saves write the keys as they stand, and a new key fails at once: no second master key.
  ASSERT_TRUE(store.Save());
  auto protectedKey = ProtectKey("new");
  ASSERT_FALSE(protectedKey);
  EXPECT_TRUE(protectedKey.error().Text().starts_with(
      "protect auth key: the master key is in the keyring, which does not answer: "))
      << protectedKey.error().Text();
  EXPECT_EQ(keyring.Calls() - before, oneQuestion);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "dovetun-client" / "master.key"));
}

}  // namespace
}  // namespace dovetun
