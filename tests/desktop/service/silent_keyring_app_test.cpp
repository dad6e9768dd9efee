// The service with a keyring that takes calls and never answers (see with_silent_bus.sh): the
// page's listing never waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/service/app.h"
#include "desktop/store/key_protection.h"
#include "tests/desktop/service/app_test_support.h"
#include "tests/desktop/store/silent_keyring_linux.h"

namespace dovetun {
namespace {

class SilentKeyringAppTest : public AppFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DOVETUN_TEST_SILENT_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs with_silent_bus.sh";
    }
    std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    AppFixture::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    keyring.emplace();
    ASSERT_TRUE(keyring->Owned());
    ForgetMasterKeys();
    // The master key was put in the keyring once: no key file stands in for it.
    std::filesystem::create_directories(root / "data" / "dovetun-client");
    std::ofstream(root / "data" / "dovetun-client" / "master-key-in-keyring");
  }
  void TearDown() override {
    if (keyring) AppFixture::TearDown();
    ForgetMasterKeys();
  }

  std::optional<testing::SilentKeyring> keyring;
};

TEST_F(SilentKeyringAppTest, ListingDoesNotWaitForAKeyBeingProtected) {
  startApp();
  std::atomic<bool> addReturned = false;
  Result<std::string> added;
  std::thread adder([&] {
    added = app->AddConfig({.Name = "keyed", .Proto = "tcp", .Auth = "secret"});
    addReturned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return keyring->Calls() > 0; }));
  EXPECT_TRUE(app->ListConfigs().empty());
  EXPECT_FALSE(addReturned) << "the listing waited for the keyring";
  adder.join();
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().Text().starts_with(
      "protect auth key: the master key is in the keyring, which does not answer: "))
      << added.error().Text();
  EXPECT_TRUE(app->ListConfigs().empty());
}

}  // namespace
}  // namespace dovetun
