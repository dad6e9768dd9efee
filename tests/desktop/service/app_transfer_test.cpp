// The page's operations that carry and test configurations, through the bridge, against the test
// relay server.
#include <gtest/gtest.h>

#include <string>

#include "desktop/service/app_page_api.h"
#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

class AppTransferTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    startApp();
    RegisterTransferOperations(*app, bridge);
  }

  json call(std::string_view name, const json& args) {
    Result<json> result = bridge.Call(name, args.dump());
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().Text();
    return result.value_or(json("failed"));
  }

  std::string add(const std::string& name, const std::string& serverAddr,
                  const std::string& localAddr, const std::string& key) {
    Result<std::string> id = app->AddConfig({.Name = name,
                                             .ServerAddr = serverAddr,
                                             .TunnelAddr = "7001",
                                             .LocalAddr = localAddr,
                                             .Subdomain = name,
                                             .Proto = "tcp",
                                             .Auth = key});
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  PageBridge bridge;
};

TEST_F(AppTransferTest, DuplicateExportAndImport) {
  std::string id = add("web", "1.2.3.4:7000", "127.0.0.1:8080", "the-key");
  json copyId = call("DuplicateConfig", {id});
  ProxyConfig copy = listed(copyId.get<std::string>());
  EXPECT_EQ(copy.Name, "web (2)");
  EXPECT_EQ(copy.Auth, "the-key");

  std::string one = call("ExportConfigs", {json::array({id}).dump()});
  std::string all = call("ExportConfigs", json::array());
  EXPECT_EQ(one.find("the-key"), std::string::npos);
  EXPECT_NE(one.find("\"name\": \"web\""), std::string::npos);
  EXPECT_EQ(one.find("web (2)"), std::string::npos);
  EXPECT_NE(all.find("web (2)"), std::string::npos);
  EXPECT_EQ(call("ExportConfigs", {json::array({copyId, id}).dump()}), all) << "in list order";
  for (const char* chosen : {"[]", "{}", "[5]", "not json"}) {
    EXPECT_FALSE(bridge.Call("ExportConfigs", json::array({chosen}).dump())) << chosen;
  }

  json imported = call("ImportConfigs", {R"([{"name": "web"}, {"name": 7}])"});
  ASSERT_EQ(imported["added"].size(), 1u);
  EXPECT_EQ(imported["added"][0]["name"], "web (3)");
  EXPECT_EQ(imported["refused"], json::parse(R"([{"number": 2, "name": "",
                             "reason": "member \"name\": expected a string, found a number"}])"));
  EXPECT_EQ(app->ListConfigs().size(), 3u);

  Result<json> notAList = bridge.Call("ImportConfigs", json::array({"{}"}).dump());
  ASSERT_FALSE(notAList);
  EXPECT_EQ(notAList.error().Text(),
            "expected a list of configurations at line 1, column 1, found an object");
  EXPECT_EQ(app->ListConfigs().size(), 3u);
}

TEST_F(AppTransferTest, TestConnectionReportsWithoutRegisteringARunningOneAgain) {
  testing::RelayServer relay(testing::RelayOptions{.replyType = 3, .replyPayload = "bad key"});
  testing::TestListener local;
  std::string localAddr = "127.0.0.1:" + std::to_string(local.Port());
  std::string id = add("web", relay.ControlAddress(), localAddr, "");
  const std::string fileBefore = readConfigFile();

  json fields = {"web", relay.ControlAddress(), "7001", localAddr, "web", "tcp", "", "typed-key"};
  json args = json::array({""});
  for (const auto& field : fields) args.push_back(field);
  json report = call("TestConnection", args);
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["server"],
            json({{"outcome", "failed"}, {"text", "server rejected registration: bad key"}}));
  EXPECT_EQ(report["local"],
            json({{"outcome", "passed"}, {"text", localAddr + " accepted a connection"}}));
  EXPECT_EQ(relay.WaitRegistration(std::chrono::seconds(5)), "typed-key|web|tcp|");
  EXPECT_EQ(readConfigFile(), fileBefore);
  EXPECT_EQ(listed(id).Status, kStatusStopped);

  // While the configuration runs here, the server hears no second registration.
  testing::RelayServer accepting;
  std::string runningId = add("run", accepting.ControlAddress(), localAddr, "");
  ASSERT_TRUE(app->StartProxy(runningId));
  ASSERT_EQ(accepting.WaitRegistration(std::chrono::seconds(5)), "|run|tcp|");
  args[0] = runningId;
  args[2] = accepting.ControlAddress();
  report = call("TestConnection", args);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["server"]["outcome"], "skipped");
  EXPECT_EQ(report["server"]["text"], "not registered a second time: the configuration runs here");
  EXPECT_FALSE(accepting.WaitRegistration(std::chrono::milliseconds(300)).has_value());
  EXPECT_EQ(listed(runningId).Status, kStatusRunning);
}

}  // namespace
}  // namespace dovetun
