/*
 * Exercises the operations a page can call, by name and with JSON text as arguments, and the
 * records that a listing is built from. The fixture starts an app on a configuration file and
 * registers its operations on a bridge; the tests then compare call results, later listings and
 * the file's own text. The PageRecords tests need no app: they pass configurations, and in one
 * case live figures, straight to the function.
 */
#include "desktop/service/app_page_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/launch_at_login/launch_at_login.h"
#include "desktop/live/process_stamp.h"
#include "desktop/service/error_explanation.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

class AppPageApiTest : public AppFixture {
 protected:
  void SetUp() override {
    // The order matters: the base prepares what startApp uses, and registration needs the app that
    // startApp made. A test that replaces the app has to register the operations again.
    AppFixture::SetUp();
    startApp();
    RegisterAppOperations(*app, bridge);
  }

  // Calls an operation that must succeed and returns its JSON result.
  json call(std::string_view name, const json& args) {
    Result<json> result = bridge.Call(name, args.dump());
    // The error is read only if the check fails, since gtest evaluates the streamed message only
    // then; a successful result has no error to read.
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().Text();
    return result.value_or(json("failed"));
  }

  // Calls an operation that must fail and returns its error text. An unexpected success is
  // recorded as a failure and gives an empty text, so the caller can go on.
  std::string callError(std::string_view name, const json& args) {
    Result<json> result = bridge.Call(name, args.dump());
    EXPECT_FALSE(result.has_value()) << name;
    return result ? "" : result.error().Text();
  }

  PageBridge bridge;
};

// The nine operations, and SetReconnect for the reconnect box.
TEST_F(AppPageApiTest, RegistersTheNineOperationsAndSetReconnect) {
  // The comparison is exact and the names stand in alphabetical order, so an added operation has
  // to be entered here at its sorted place.
  EXPECT_EQ(bridge.OperationNames(),
            (std::vector<std::string>{"AddConfig", "DeleteConfig", "GetAutoStartEnabled",
                                      "GetLoadFailure", "ListConfigs", "ListConfigsIfChanged",
                                      "SetAppAutoStart", "SetAutoStart", "SetReconnect",
                                      "StartProxy", "StopProxy", "UpdateConfig"}));
}

// A refresh whose listing did not change gets its version back and no records.
TEST_F(AppPageApiTest, ListsAgainOnlyWhenTheListingChanged) {
  json id =
      call("AddConfig", {"web", "1.2.3.4:7000", "7001", "127.0.0.1:8080", "myapp", "tcp", "1", ""});
  json first = call("ListConfigsIfChanged", json::array({""}));
  ASSERT_TRUE(first["version"].is_string());
  EXPECT_EQ(first["records"], call("ListConfigs", json::array()));

  json again = call("ListConfigsIfChanged", json::array({first["version"]}));
  // The whole object is compared, so a records key would fail this even if it were null or empty.
  EXPECT_EQ(again, json({{"version", first["version"]}})) << "unchanged: no records";
  // A version that was never given out also gets the full listing: what counts is whether it
  // equals the current one.
  EXPECT_EQ(call("ListConfigsIfChanged", json::array({"an older version"}))["records"],
            first["records"]);

  // Any change to a record will do here; the old version passed next must then bring a new version
  // and the records.
  EXPECT_EQ(call("SetAutoStart", {id, true}), nullptr);
  json changed = call("ListConfigsIfChanged", json::array({first["version"]}));
  EXPECT_NE(changed["version"], first["version"]);
  EXPECT_EQ(changed["records"], call("ListConfigs", json::array()));
}

// A file that failed to load is told of, with where it will be kept, until a save keeps it.
TEST_F(AppPageApiTest, TellsOfAFileThatFailedToLoadUntilASaveKeepsIt) {
  EXPECT_EQ(call("GetLoadFailure", json::array()), nullptr);
  // The old app goes before the file is overwritten, and the new one reads the damaged file as it
  // starts. The operations registered in SetUp belong to the app destroyed here, hence the second
  // registration below.
  app.reset();
  writeConfigFile("[{\"id\": ");
  startApp();
  RegisterAppOperations(*app, bridge);
  json failure = call("GetLoadFailure", json::array());
  ASSERT_TRUE(failure.is_object()) << failure;
  EXPECT_NE(failure["error"].get<std::string>().find("line 1, column"), std::string::npos)
      << failure;
  // The path of the copy is announced before the save; that the copy exists is checked only after
  // AddConfig has saved.
  EXPECT_EQ(failure["copy"], configPath.string() + ".bad");
  call("AddConfig", {"web", "1.2.3.4:7000", "7001", "127.0.0.1:8080", "myapp", "tcp", "1", ""});
  EXPECT_EQ(call("GetLoadFailure", json::array()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(configPath.string() + ".bad"));
}

// The listing carries reconnect only while it is on, as the file does.
TEST_F(AppPageApiTest, SetReconnectSwitchesTheFlag) {
  json id =
      call("AddConfig", {"web", "1.2.3.4:7000", "7001", "127.0.0.1:8080", "myapp", "tcp", "1", ""});
  EXPECT_FALSE(call("ListConfigs", json::array())[0].contains("reconnect"));
  EXPECT_EQ(call("SetReconnect", {id, true}), nullptr);
  EXPECT_EQ(call("ListConfigs", json::array())[0]["reconnect"], true);
  EXPECT_NE(readConfigFile().find(R"("reconnect": true)"), std::string::npos);
  EXPECT_EQ(call("SetReconnect", {id, false}), nullptr);
  EXPECT_FALSE(call("ListConfigs", json::array())[0].contains("reconnect"));
  // The search is for the bare key, so writing the flag as false would fail too: switched off
  // means absent from the file.
  EXPECT_EQ(readConfigFile().find("reconnect"), std::string::npos);
  EXPECT_FALSE(call("ListConfigs", json::array())[0].contains("next_try_in"));
}

// The eight values given to AddConfig all differ, so two arguments swapped on the way would show
// in the record.
TEST_F(AppPageApiTest, CarriesArgumentsInOrderAndResultsAsJson) {
  EXPECT_EQ(call("ListConfigs", json::array()).dump(), "[]");

  json id = call("AddConfig", {"web", "1.2.3.4:7000", "7001", "127.0.0.1:8080", "myapp", "tcp",
                               "18080", "s3cret"});
  ASSERT_TRUE(id.is_string());
  json expected = json::parse(R"([{"id": "", "name": "web", "server_addr": "1.2.3.4:7000",
      "tunnel_addr": "7001", "local_addr": "127.0.0.1:8080", "subdomain": "myapp",
      "proto": "tcp", "proxy_port": "18080", "auth": "s3cret", "auto_start": false,
      "status": "stopped"}])");
  // The id is made by the app and not known beforehand, so it is filled in before the whole record
  // is compared.
  expected[0]["id"] = id;
  EXPECT_EQ(call("ListConfigs", json::array()), expected) << "the plain key, no error_msg";

  EXPECT_EQ(call("UpdateConfig",
                 {id, "api", "5.6.7.8:7000", "7002", "127.0.0.1:9090", "api", "http", "", ""}),
            nullptr);
  EXPECT_EQ(call("SetAutoStart", {id, true}), nullptr);
  json record = call("ListConfigs", json::array())[0];
  EXPECT_EQ(record["name"], "api");
  EXPECT_EQ(record["server_addr"], "5.6.7.8:7000");
  EXPECT_EQ(record["tunnel_addr"], "7002");
  EXPECT_EQ(record["local_addr"], "127.0.0.1:9090");
  EXPECT_EQ(record["proto"], "http");
  // An empty key in an update clears the stored one; it does not mean that s3cret is kept.
  EXPECT_EQ(record["auth"], "");
  EXPECT_EQ(record["auto_start"], true);

  EXPECT_EQ(callError("StartProxy", json::array({"nope"})), "config not found: nope");
  // Stopping a configuration that is not running is no error.
  EXPECT_EQ(call("StopProxy", json::array({id})), nullptr);
  // One argument where two are needed: the call is refused, and the flag set earlier is still true
  // afterwards.
  EXPECT_FALSE(bridge.Call("SetAutoStart", json::array({id}).dump()).has_value())
      << "arity checked";
  EXPECT_TRUE(call("ListConfigs", json::array())[0]["auto_start"]);

  EXPECT_EQ(call("DeleteConfig", json::array({id})), nullptr);
  EXPECT_EQ(call("ListConfigs", json::array()).dump(), "[]");
}

// StartProxy succeeds although nothing listens at the address, because the dial fails only later.
// The error therefore has to be picked up from the listing, by polling.
TEST_F(AppPageApiTest, ListingCarriesTheErrorOfAFailedRun) {
  json id = call("AddConfig",
                 {"down", ClosedPortAddress(), "7001", "127.0.0.1:1", "down", "tcp", "", ""});
  EXPECT_EQ(call("StartProxy", json::array({id})), nullptr);
  // Kept outside the lambda so that the checks below read the very listing that ended the wait.
  json record;
  ASSERT_TRUE(WaitUntil([&] {
    record = call("ListConfigs", json::array())[0];
    return record.contains("error_msg");
  }));
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_TRUE(record["error_msg"].is_string());
  EXPECT_NE(record["error_msg"], "");
}

// Fields past their limits are refused over the bridge, and nothing is written: one mistaken
// paste must not make a file too large to be read again.
TEST_F(AppPageApiTest, OverlongFieldsAreRefused) {
  // A key of exactly 4096 bytes is accepted; the refused case below has 4097.
  json id = call("AddConfig", {"web", "127.0.0.1:7000", "7001", "127.0.0.1:8080", "web", "tcp", "",
                               std::string(4096, 'k')});
  // Each of these characters takes 3 bytes in UTF-8, so the name has 256 characters but 768 bytes.
  // It would be refused if the limit counted bytes.
  std::string name256;
  for (int index = 0; index < 256; ++index) name256 += "名";
  EXPECT_EQ(call("UpdateConfig",
                 {id, name256, "127.0.0.1:7000", "7001", "127.0.0.1:8080", "web", "tcp", "", ""}),
            nullptr)
      << "256 characters fit";
  // Taken after the two accepted calls, so any later difference comes from a call that should have
  // been refused.
  const std::string before = readConfigFile();
  struct Case {
    std::string operation;
    json args;
    std::string error;
  };
  // 20 << 20 is 20,971,520 bytes, far more than a name just past its limit.
  const std::string huge(20 << 20, 'n');
  // Each case has one field over its limit, so the expected error can name only that one. The
  // server address, for example, has 10 + 2000 = 2010 bytes against a limit of 1024.
  const Case cases[] = {
      {"AddConfig",
       {huge, "127.0.0.1:7000", "7001", "127.0.0.1:8080", "web", "tcp", "", ""},
       "name longer than 256 characters"},
      {"AddConfig",
       {"web", "127.0.0.1:7000", "7001", "127.0.0.1:8080", "web", "tcp", "",
        std::string(4097, 'k')},
       "auth key longer than 4096 bytes"},
      {"UpdateConfig",
       {id, "web", "127.0.0.1:" + std::string(2000, '7'), "7001", "127.0.0.1:8080", "web", "tcp",
        "", ""},
       "server_addr longer than 1024 bytes"},
  };
  for (const Case& testCase : cases) {
    Result<json> refused = bridge.Call(testCase.operation, testCase.args.dump());
    ASSERT_FALSE(refused) << testCase.error;
    EXPECT_EQ(refused.error().Text(), testCase.error);
  }
  EXPECT_EQ(readConfigFile(), before);
}

// Text that is not well-formed UTF-8 (an error text from the system, say) reaches the page as
// U+FFFD, not as a listing the bridge cannot send.
TEST(PageRecordsTest, IllFormedTextBecomesReplacementCharacters) {
  // The byte ff occurs nowhere in UTF-8, and c3 opens a two-byte sequence that is cut off here;
  // each turns into one U+FFFD.
  ProxyConfig config{.ID = "a", .Name = "web\xff", .Status = "stopped", .ErrorMsg = "bad \xc3"};
  json records = PageRecords({config});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "web\uFFFD");
  EXPECT_EQ(records[0]["error_msg"], "bad \uFFFD");
  // The JSON library's dump throws on ill-formed UTF-8 by default, so the text must have been
  // repaired before this point.
  EXPECT_NO_THROW((void)records.dump());
}

// An error whose cause is known comes with its explanation, next to it.
TEST(PageRecordsTest, AKnownErrorIsFollowedByItsExplanation) {
  ProxyConfig known{
      .ID = "a", .Status = "stopped", .ErrorMsg = "dial tcp 1.2.3.4:7000: Connection refused"};
  ProxyConfig unknown{.ID = "b", .Status = "stopped", .ErrorMsg = "something nobody foresaw"};
  ProxyConfig none{.ID = "c", .Status = "stopped"};
  json records = PageRecords({known, unknown, none});
  ASSERT_EQ(records.size(), 3u);
  // The expected text comes from ExplainError itself, so rewording an explanation does not break
  // this test.
  EXPECT_EQ(records[0]["error_hint"], ExplainError(known.ErrorMsg).value());
  // Keys are collected in the order they are listed, because the test is about the hint's place
  // right after the error, not just its presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  auto at = std::find(keys.begin(), keys.end(), "error_msg");
  // These two checks must end the test on failure: the line after them would otherwise read past
  // the end of the keys.
  ASSERT_NE(at, keys.end());
  ASSERT_NE(at + 1, keys.end());
  EXPECT_EQ(*(at + 1), "error_hint");
  EXPECT_FALSE(records[1].contains("error_hint"));
  EXPECT_FALSE(records[2].contains("error_hint"));
}

TEST(PageRecordsTest, RunningRecordsEndWithTheirFigures) {
  ProxyConfig here{.ID = "here", .Status = "running"};
  // Stopped as far as this app knows, yet listed below as live under another pid.
  ProxyConfig elsewhere{.ID = "elsewhere", .Status = "stopped"};
  ProxyConfig idle{.ID = "idle", .Status = "stopped"};
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Keyed by configuration id. The first entry carries this process's pid and the second a
  // different one, which is what decides the elsewhere flag.
  LiveRuns live = {
      {"here",
       {.pid = CurrentProcessId(),
        .since = since,
        .visitors = {.visitorsNow = 2, .visitorsTotal = 15, .bytesToLocal = 3, .bytesFromLocal = 4},
        .rateToLocal = 5,
        .rateFromLocal = 6}},
      {"elsewhere", {.pid = CurrentProcessId() + 1, .since = since, .visitors = {}}},
  };
  json records = PageRecords({here, elsewhere, idle}, live);
  ASSERT_EQ(records.size(), 3u);
  // Compared as text, which also fixes the order of the keys. The start of 1700000000 seconds
  // after the epoch comes out as 2023-11-14T22:13:20Z.
  EXPECT_EQ(
      records[0]["live"].dump(),
      R"({"elsewhere":false,"pid":)" + std::to_string(CurrentProcessId()) +
          R"(,"since":"2023-11-14T22:13:20Z","visitors_now":2,"visitors_total":15,)"
          R"("bytes_to_local":3,"bytes_from_local":4,"rate_to_local":5,"rate_from_local":6})");
  EXPECT_EQ(records[0].items().begin().key(), "id") << "the record's own keys come first";
  EXPECT_EQ(records[1]["live"]["elsewhere"], true);
  // A run in another process adds the live part but leaves the record's status alone.
  EXPECT_EQ(records[1]["status"], "stopped");
  EXPECT_FALSE(records[2].contains("live"));
  // A configuration without an entry gives the same text whether or not live figures are passed.
  EXPECT_EQ(PageRecords({idle}).dump(), PageRecords({idle}, live).dump());
}

TEST_F(AppPageApiTest, LoginStartPassesThrough) {
  EXPECT_EQ(call("GetAutoStartEnabled", json::array()), false);
  EXPECT_EQ(call("SetAppAutoStart", json::array({true})), nullptr);
  EXPECT_EQ(call("GetAutoStartEnabled", json::array()), true);
  EXPECT_EQ(call("SetAppAutoStart", json::array({false})), nullptr);
  EXPECT_EQ(call("GetAutoStartEnabled", json::array()), false);

  // Removing it again fails in the login-start layer; its text reaches the page unchanged.
  Result<> direct = SetLaunchAtLogin(false);
  // Login start is already off here, so switching it off directly must fail; only then is there an
  // error text to compare with the bridge's.
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(callError("SetAppAutoStart", json::array({false})), direct.error().Text());
}

}  // namespace
}  // namespace dovetun
