// The window's service beside hand edits and dovetun-tunnels: records that share an id, and an
// edit dialog whose record dovetun-tunnels changed (as a real second process) while it was open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/service/app.h"
#include "desktop/service/app_page_api.h"
#include "tests/desktop/headless/tunnels_program.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

std::string record(const std::string& id, const std::string& name) {
  return R"({"id": ")" + id + R"(", "name": ")" + name +
         R"(", "server_addr": "127.0.0.1:1", "tunnel_addr": "7001", "local_addr": "127.0.0.1:2",
             "subdomain": "s", "proto": "tcp", "proxy_port": "", "auth": "", "auto_start": false,
             "status": "stopped"})";
}

using HandEditsAppTest = AppFixture;

// The page cannot tell which of two cards with one id the user meant: changes by that id are
// refused and change nothing; start takes the first, as every lookup by id does.
TEST_F(HandEditsAppTest, ChangesByASharedIdAreRefused) {
  const std::string shared = "0123456789abcdef";
  writeConfigFile("[" + record(shared, "alpha") + ", " + record(shared, "beta") + "]");
  startApp();
  const std::string before = readConfigFile();
  const std::string refusal = "the id " + shared + " is shared by 2 configurations; give each " +
                              "its own id in " + configPath.string();
  struct Case {
    const char* name;
    std::function<Result<>()> call;
  };
  const Case cases[] = {
      {"DeleteConfig", [&] { return app->DeleteConfig(shared); }},
      {"UpdateConfig", [&] { return app->UpdateConfig(shared, {.Name = "x"}); }},
      {"UpdateConfig from the dialog",
       [&] { return app->UpdateConfig(shared, {.Name = "alpha"}, {.Name = "x"}); }},
      {"SetAutoStart", [&] { return app->SetAutoStart(shared, true); }},
  };
  for (const Case& testCase : cases) {
    Result<> result = testCase.call();
    ASSERT_FALSE(result.has_value()) << testCase.name;
    EXPECT_EQ(result.error().Text(), refusal) << testCase.name;
    EXPECT_EQ(readConfigFile(), before) << testCase.name;
  }
  std::vector<ProxyConfig> configs = app->ListConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].Name, "alpha");
  EXPECT_EQ(configs[1].Name, "beta");

  // Start and stop need no choice: one run per id, of the first record.
  EXPECT_TRUE(app->StartProxy(shared).has_value());
  EXPECT_TRUE(app->StopProxy(shared).has_value());
}

class EditDialogTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    startApp();
    RegisterAppOperations(*app, bridge);
  }

  // dovetun-tunnels, a process of its own, on the same folders.
  static testing::TunnelsProgram::Ended tunnels(const std::filesystem::path& home,
                                                const std::vector<std::string>& arguments,
                                                const std::string& input = "") {
    return testing::RunToEnd(home, arguments, input);
  }

  // The eight fields of the first listed record, as the dialog opens with them.
  json opened() {
    Result<json> listing = bridge.Call("ListConfigs", "[]");
    EXPECT_TRUE(listing.has_value());
    json record = listing.value_or(json::array({json::object()}))[0];
    json fields = json::array();
    for (const char* key : {"name", "server_addr", "tunnel_addr", "local_addr", "subdomain",
                            "proto", "proxy_port", "auth"}) {
      fields.push_back(record[key]);
    }
    return fields;
  }

  // The dialog's save: its id, the fields as the user left them, then as it opened with them.
  Result<json> save(const std::string& id, const json& edited, const json& openedWith) {
    json args = json::array({id});
    for (const json& field : edited) args.push_back(field);
    for (const json& field : openedWith) args.push_back(field);
    return bridge.Call("UpdateConfig", args.dump());
  }

  PageBridge bridge;
};

TEST_F(EditDialogTest, ASaveKeepsWhatWasChangedElsewhereMeanwhile) {
  Result<std::string> id = app->AddConfig({.Name = "web",
                                           .ServerAddr = "127.0.0.1:1",
                                           .TunnelAddr = "7001",
                                           .LocalAddr = "127.0.0.1:2",
                                           .Subdomain = "web",
                                           .Proto = "tcp",
                                           .Auth = "first-key"});
  ASSERT_TRUE(id.has_value());

  // The dialog opens; meanwhile dovetun-tunnels gives the record a new subdomain, key and flag.
  json dialog = opened();
  ASSERT_EQ(
      tunnels(root, {"edit", "web", "--subdomain", "elsewhere", "--auth"}, "second-key\n").status,
      0);
  ASSERT_EQ(tunnels(root, {"set-auto-connect", "web", "on"}).status, 0);

  // The user renamed it, and typed the subdomain the other edit gave too.
  json edited = dialog;
  edited[0] = "renamed";
  edited[4] = "elsewhere";
  ASSERT_TRUE(save(*id, edited, dialog).has_value());
  ProxyConfig after = listed(*id);
  EXPECT_EQ(after.Name, "renamed");
  EXPECT_EQ(after.Subdomain, "elsewhere");
  EXPECT_EQ(after.Auth, "second-key");
  EXPECT_TRUE(after.AutoStart);
  testing::TunnelsProgram::Ended listing = tunnels(root, {"list", "--json"});
  EXPECT_NE(listing.out.find("\"name\": \"renamed\""), std::string::npos) << listing.out;

  // A field the user changed was changed elsewhere too, to something else: nothing is saved.
  dialog = opened();
  ASSERT_EQ(tunnels(root, {"edit", *id, "--local-addr", "127.0.0.1:3"}).status, 0);
  const std::string before = readConfigFile();
  edited = dialog;
  edited[0] = "again";
  edited[3] = "127.0.0.1:4";
  Result<json> refused = save(*id, edited, dialog);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), App::kChangedElsewhere);
  EXPECT_EQ(readConfigFile(), before);
  EXPECT_EQ(listed(*id).Name, "renamed");

  // The nine arguments alone still set all eight fields.
  edited = dialog;
  edited[7] = "";
  json nine = json::array({*id});
  for (const json& field : edited) nine.push_back(field);
  ASSERT_TRUE(bridge.Call("UpdateConfig", nine.dump()).has_value());
  EXPECT_EQ(listed(*id).LocalAddr, "127.0.0.1:2");
  EXPECT_EQ(listed(*id).Auth, "");
}

}  // namespace
}  // namespace dovetun
