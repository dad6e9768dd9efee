/*
 * Checks the close-to-tray setting against a fake tray and a recording notifier, with the settings
 * file in a temporary folder. Each test builds a CloseToTray on a settings path, then asks whether
 * closing the window would keep the program running. The tests tell apart the stored setting
 * (Enabled), a usable icon (Available) and both together (InEffect). A test that starts with the
 * setting on has to write the file before it builds the object.
 */
#include "desktop/tray/close_to_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/notices/notifier.h"
#include "desktop/store/app_settings.h"
#include "tests/desktop/store/store_test_support.h"

namespace dovetun {
namespace {

class FakeTray final : public Tray {
 public:
  void Show(const TrayView&) override {}
  bool HostPresent() const override { return host; }
  bool ShowNotice(const std::string&, const std::string&) override { return host; }
  void SetShown(bool on) override { shown.push_back(on); }
  std::atomic<bool> host{true};
  std::vector<bool> shown;  // every SetShown
};

class RecordingNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string&) override { titles.push_back(title); }
  std::vector<std::string> titles;
};

class CloseToTrayTest : public ::testing::Test {
 protected:
  // The factory counts its calls in made, which is how the tests see that one icon serves the
  // whole run. It hands out the fixture's own tray, so the object under test must not outlive the
  // fixture.
  CloseToTray::MakeTray maker() {
    return [this]() -> Tray* {
      ++made;
      return &tray;
    };
  }

  testing::TempFolder folder;
  // Built from folder, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path file = folder.Path() / "settings.json";
  FakeTray tray;
  int made = 0;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(CloseToTrayTest, OffTheIconIsThereAndClosingEndsTheProgram) {
  CloseToTray setting(file, notifier, maker());
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(setting.Enabled());
  EXPECT_TRUE(setting.Available());
  EXPECT_FALSE(setting.InEffect());
  EXPECT_FALSE(setting.KeepRunningOnClose());
  EXPECT_TRUE(setting.ShowNotice("web", "EOF")) << "the notices go through the one icon";
  EXPECT_TRUE(notifier->titles.empty());
}

TEST_F(CloseToTrayTest, OnAtStartTheIconIsMadeAndClosingKeepsRunningWithOneNotice) {
  std::ofstream(file) << R"({"close_to_tray": true})";
  CloseToTray setting(file, notifier, maker());
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(setting.InEffect());
  EXPECT_TRUE(setting.KeepRunningOnClose());
  // The second close is on purpose: the list below still holds a single title, so the notice is
  // given once and not at each close.
  EXPECT_TRUE(setting.KeepRunningOnClose());
  EXPECT_EQ(notifier->titles, std::vector<std::string>{"Dovetun Client 仍在运行"});
  EXPECT_TRUE(setting.ShowNotice("web", "EOF"));

  // The host went away: closing ends the program again.
  tray.host = false;
  EXPECT_FALSE(setting.InEffect());
  EXPECT_FALSE(setting.KeepRunningOnClose());
}

TEST_F(CloseToTrayTest, SwitchingStoresTheSettingAndLeavesTheIconAsItIs) {
  CloseToTray setting(file, notifier, maker());
  ASSERT_TRUE(setting.Set(true));
  EXPECT_TRUE(ReadAppSettings(file).closeToTray);
  EXPECT_TRUE(setting.InEffect());
  ASSERT_TRUE(setting.Set(false));
  EXPECT_FALSE(ReadAppSettings(file).closeToTray);
  EXPECT_FALSE(setting.KeepRunningOnClose());
  EXPECT_TRUE(setting.Available()) << "switched off, the icon stays";
  ASSERT_TRUE(setting.Set(true));
  EXPECT_TRUE(setting.KeepRunningOnClose());
  EXPECT_EQ(made, 1) << "one icon for the whole run";
  EXPECT_TRUE(tray.shown.empty()) << "the icon is never taken away";
}

TEST_F(CloseToTrayTest, AFailedStoreKeepsTheSettingAsItWas) {
  // The folder named missing is not created, so the save fails and the setting must stay off in
  // memory too.
  CloseToTray setting(folder.Path() / "missing" / "settings.json", notifier, maker());
  auto stored = setting.Set(true);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Text().starts_with("save settings: ")) << stored.error().Text();
  EXPECT_FALSE(setting.Enabled());
  EXPECT_FALSE(setting.KeepRunningOnClose());
}

}  // namespace
}  // namespace dovetun
