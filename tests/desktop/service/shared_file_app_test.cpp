// Two copies of the program over one configuration file, each with its own App; and a hand edit
// while one runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/service/app.h"
#include "test_relay_server/relay_server.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

class SharedFileAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    startApp();
    other = std::make_unique<App>();
    other->startup(Context::Background());
  }

  void TearDown() override {
    other.reset();
    AppFixture::TearDown();
  }

  static std::string add(App& copy, const std::string& name) {
    Result<std::string> id = copy.AddConfig({.Name = name, .Subdomain = name, .Proto = "tcp"});
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }

  static std::vector<std::string> names(App& copy) {
    std::vector<std::string> result;
    for (const ProxyConfig& config : copy.ListConfigs()) result.push_back(config.Name);
    return result;
  }

  std::unique_ptr<App> other;
};

TEST_F(SharedFileAppTest, EachCopySeesTheOthersChanges) {
  add(*app, "one");
  std::string second = add(*other, "two");
  EXPECT_EQ(names(*app), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(names(*other), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(readConfigFile().find("\"one\""), std::string::npos);

  ASSERT_TRUE(other->SetAutoStart(second, true).has_value());
  EXPECT_TRUE(listed(second).AutoStart);
}

// The other copy listed the record before this one deleted it.
TEST_F(SharedFileAppTest, ChangingARecordDeletedElsewhereFails) {
  struct Case {
    const char* name;
    std::function<Result<>(const std::string& id)> call;
  };
  const Case cases[] = {
      {"UpdateConfig",
       [&](const std::string& id) { return other->UpdateConfig(id, {.Name = "x"}); }},
      {"SetAutoStart", [&](const std::string& id) { return other->SetAutoStart(id, true); }},
      {"StartProxy", [&](const std::string& id) { return other->StartProxy(id); }},
  };
  for (const Case& testCase : cases) {
    std::string id = add(*app, "one");
    ASSERT_EQ(names(*other), std::vector<std::string>{"one"});
    ASSERT_TRUE(app->DeleteConfig(id).has_value());
    Result<> result = testCase.call(id);
    ASSERT_FALSE(result.has_value()) << testCase.name;
    EXPECT_EQ(result.error().Text(), "config not found: " + id) << testCase.name;
    EXPECT_TRUE(other->ListConfigs().empty());
    EXPECT_EQ(readConfigFile(), "[]") << testCase.name;
  }
  // Deleting what is gone already is what the user asked for.
  std::string id = add(*app, "one");
  ASSERT_EQ(names(*other), std::vector<std::string>{"one"});
  ASSERT_TRUE(app->DeleteConfig(id).has_value());
  EXPECT_TRUE(other->DeleteConfig(id).has_value());
}

TEST_F(SharedFileAppTest, ARunKeepsItsStateWhenTheFileChangesElsewhere) {
  testing::RelayServer relay;
  Result<std::string> id = app->AddConfig({.Name = "run",
                                           .ServerAddr = relay.ControlAddress(),
                                           .TunnelAddr = std::to_string(relay.TunnelPort()),
                                           .LocalAddr = "127.0.0.1:1",
                                           .Subdomain = "run",
                                           .Proto = "tcp"});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(app->StartProxy(*id).has_value());
  ASSERT_TRUE(listedStatusBecomes(*id, "running"));

  add(*other, "two");
  std::vector<ProxyConfig> configs = app->ListConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Status, "running");
  EXPECT_EQ(configs[1].Status, "stopped");
  for (const ProxyConfig& config : other->ListConfigs()) {
    EXPECT_EQ(config.Status, "stopped") << "the other copy runs nothing";
  }

  // A hand edit of the running record shows at the next listing; the run goes on.
  std::string text = readConfigFile();
  text.replace(text.find("\"run\""), 5, "\"ran\"");
  writeConfigFile(text);
  EXPECT_EQ(listed(*id).Name, "ran");
  EXPECT_EQ(listed(*id).Status, "running");

  // Deleted in the other copy: nothing is left to stop it from here, so it stops.
  ASSERT_TRUE(other->DeleteConfig(*id).has_value());
  EXPECT_EQ(app->ListConfigs().size(), 1u);
  EXPECT_TRUE(relay.WaitControlEnded(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace dovetun
