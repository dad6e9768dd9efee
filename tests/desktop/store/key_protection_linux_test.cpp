#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "desktop/store/config_manager.h"
#include "desktop/store/key_protection.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr std::string_view kMarker = "dovetun-secretbox:v1:";

// Tests of the key file store: the test runs with no session bus.
class KeyFileTest : public ::testing::Test {
 protected:
  std::filesystem::path keyFile() const { return folder.Path() / "dovetun-client" / "master.key"; }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder.Path().string()};
  testing::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(KeyFileTest, RoundTripThroughAPrivateKeyFile) {
  auto first = ProtectKey("hunter2 ✓");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->starts_with(std::string(kMarker) + "file:")) << *first;
  EXPECT_TRUE(IsProtectedKey(*first));
  EXPECT_EQ(first->find("hunter2"), std::string::npos);

  struct stat status;
  ASSERT_EQ(stat(keyFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keyFile().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  auto second = ProtectKey("hunter2 ✓");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "each protection takes a new nonce";
  EXPECT_EQ(UnprotectKey(*first).value_or("?"), "hunter2 ✓");
  EXPECT_EQ(UnprotectKey(*second).value_or("?"), "hunter2 ✓");
}

TEST_F(KeyFileTest, FailsWithTheReason) {
  auto protectedKey = ProtectKey("k");
  ASSERT_TRUE(protectedKey);
  std::string sealed = protectedKey->substr(kMarker.size() + 5);
  struct Case {
    std::string stored;
    std::string error;
  };
  const Case cases[] = {
      {std::string(kMarker) + "keyring:" + sealed, "keyring: no session bus"},
      {std::string(kMarker) + "file:not base64!", "damaged protected key"},
      {std::string(kMarker) + "file:" + sealed.substr(0, 8), "damaged protected key"},
      {std::string(kMarker) + "elsewhere:" + sealed, "unknown master key store \"elsewhere\""},
      {"dovetun-dpapi:v1:AQAAANCMnd8BFdERjHoAwE", "protected on another operating system"},
  };
  for (const Case& testCase : cases) {
    auto plain = UnprotectKey(testCase.stored);
    ASSERT_FALSE(plain) << testCase.stored;
    EXPECT_EQ(plain.error().Text(), testCase.error);
  }
  EXPECT_TRUE(IsProtectedKey("dovetun-dpapi:v1:AQAAANCMnd8BFdERjHoAwE"));
  EXPECT_FALSE(IsProtectedKey("plain key"));
  EXPECT_FALSE(IsProtectedKey(""));

  // Another master key: the key file was made anew (another account or machine).
  std::filesystem::remove(keyFile());
  ForgetMasterKeys();
  auto missing = UnprotectKey(*protectedKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "master key file " + keyFile().string() + " not found");
  ASSERT_TRUE(ProtectKey("other"));
  auto other = UnprotectKey(*protectedKey);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "the key was protected with another master key (another account or machine)");
}

TEST_F(KeyFileTest, NoSecondKeyWhileTheKeyringMayHoldOne) {
  std::filesystem::create_directories(keyFile().parent_path());
  WriteFile(keyFile().parent_path() / "master-key-in-keyring", "");
  auto protectedKey = ProtectKey("k");
  ASSERT_FALSE(protectedKey);
  EXPECT_EQ(protectedKey.error().Text(),
            "protect auth key: the master key is in the keyring, which does not answer: "
            "keyring: no session bus");
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

// Tests of the keyring store; they run on a private session bus with an unlocked keyring (see
// with_keyring.sh), where DOVETUN_TEST_KEYRING is set.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DOVETUN_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    ForgetMasterKeys();
  }
  void TearDown() override { ForgetMasterKeys(); }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder.Path().string()};
};

TEST_F(KeyringTest, MasterKeyLivesInTheKeyringAndSurvivesItsAbsence) {
  auto protectedKey = ProtectKey("ring key");
  ASSERT_TRUE(protectedKey) << protectedKey.error().Text();
  EXPECT_TRUE(protectedKey->starts_with(std::string(kMarker) + "keyring:")) << *protectedKey;
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "dovetun-client" / "master.key"));
  EXPECT_EQ(UnprotectKey(*protectedKey).value_or("?"), "ring key");
  auto again = ProtectKey("second");
  ASSERT_TRUE(again);
  EXPECT_EQ(UnprotectKey(*again).value_or("?"), "second");

  std::filesystem::path file = folder.Path() / "config.json";
  WriteFile(file, R"([{"id":"a","auth":")" + *protectedKey + R"("}])");
  {
    // A start without the keyring: the key is kept as it stands, and no other master key is made.
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    ForgetMasterKeys();  // as at a new start of the program
    ConfigManager store(file.string());
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(store.Configs.at(0).ProtectedAuth, *protectedKey);
    EXPECT_FALSE(UsableAuth(store.Configs[0]));
    ASSERT_TRUE(store.Save());
    EXPECT_FALSE(ProtectKey("new"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "dovetun-client" / "master.key"));
  }
  ForgetMasterKeys();
  ConfigManager store(file.string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Configs.at(0).Auth, "ring key");
}

TEST_F(KeyringTest, AnExistingKeyFileStaysTheMasterKey) {
  std::string fromFile;
  {
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    // A folder of its own, so that the keyring mark of other tests does not apply.
    testing::ScopedEnvironment ownData("XDG_DATA_HOME", (folder.Path() / "own").string());
    fromFile = ProtectKey("file key").value_or("");
    ASSERT_TRUE(fromFile.starts_with(std::string(kMarker) + "file:")) << fromFile;
  }
  ForgetMasterKeys();
  testing::ScopedEnvironment ownData("XDG_DATA_HOME", (folder.Path() / "own").string());
  auto later = ProtectKey("later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->starts_with(std::string(kMarker) + "file:")) << *later;
  EXPECT_EQ(UnprotectKey(fromFile).value_or("?"), "file key");
}

}  // namespace
}  // namespace dovetun
