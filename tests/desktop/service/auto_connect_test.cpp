// Auto-connect and the network: a flagged configuration waits while the system reports no
// network, a run started after that wait dials its first connection again while the network
// lags, and a run that was up and fails on its own brings a desktop notice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "desktop/service/app.h"
#include "test_relay_server/relay_server.h"
#include "tests/desktop/runs/desktop_fakes.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;
// Only for checks that something does not happen: long enough for it to have happened.
constexpr auto kQuiet = 300ms;

class AutoConnectTest : public AppFixture {
 protected:
  static std::string record(const std::string& id, const std::string& serverAddr,
                            bool autoStart = true) {
    return R"({"id": ")" + id + R"(", "name": "name of )" + id + R"(", "server_addr": ")" +
           serverAddr + R"(", "tunnel_addr": "1", "local_addr": "127.0.0.1:1", "subdomain": ")" +
           id + R"(", "proto": "tcp", "proxy_port": "", "auth": "", "auto_start": )" +
           (autoStart ? "true" : "false") + R"(, "status": "stopped"})";
  }

  // Starts the App on a file of these records, with the network as given.
  void start(const std::vector<std::string>& records, bool online) {
    std::string file = "[";
    for (const std::string& each : records) file += (file.size() > 1 ? "," : "") + each;
    writeConfigFile(file + "]");
    monitor = std::make_shared<FakeNetworkMonitor>(online);
    startApp({.network = monitor, .notifier = notifier, .clock = clock});
  }

  std::string nextRegistration(testing::RelayServer& server) {
    return server.WaitRegistration(kWait).value_or("none");
  }

  bool errorRecorded(const std::string& id) {
    return WaitUntil([&] { return !listed(id).ErrorMsg.empty(); });
  }

  // The error of a run of a client on serverAddr, as the App records it.
  static std::string dialError(const std::string& serverAddr) {
    ClientFields fields;
    fields.serverAddr = serverAddr;
    Result<> result = Client(fields).Start(Context::Background());
    return result ? "" : result.error().Text();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeNetworkMonitor> monitor;
  testing::RelayServer relay;
};

TEST_F(AutoConnectTest, WaitsWhileOfflineAndStartsWhenTheNetworkComes) {
  start({record("a", relay.ControlAddress()), record("b", relay.ControlAddress(), false)}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  EXPECT_EQ(listed("a").Status, "waiting");
  EXPECT_EQ(listed("b").Status, "stopped");
  EXPECT_EQ(relay.WaitRegistration(kQuiet), std::nullopt);
  // The file records a waiting configuration as stopped.
  EXPECT_EQ(readConfigFile().find("waiting"), std::string::npos);
  EXPECT_NE(readConfigFile().find(R"("status": "stopped")"), std::string::npos);

  monitor->SetOnline(false);  // a change that brings no network wakes nothing
  EXPECT_TRUE(clock->WaitSleepers(1));
  monitor->SetOnline(true);
  EXPECT_EQ(nextRegistration(relay), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_EQ(clock->Elapsed(), 0s);
}

TEST_F(AutoConnectTest, StartsAfterTwoMinutesWithoutANetwork) {
  start({record("a", relay.ControlAddress())}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  EXPECT_EQ(clock->NextWake(), std::optional(WaitClock::Duration(2min)));
  clock->Advance(2min - 1s);
  EXPECT_EQ(relay.WaitRegistration(kQuiet), std::nullopt);
  EXPECT_EQ(listed("a").Status, "waiting");
  clock->Advance(1s);
  EXPECT_EQ(nextRegistration(relay), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
}

TEST_F(AutoConnectTest, OnlineAtStartupStartsAtOnceWithoutWaiting) {
  start({record("a", relay.ControlAddress())}, true);
  EXPECT_EQ(nextRegistration(relay), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_EQ(clock->NextWake(), std::nullopt);
}

TEST_F(AutoConnectTest, StartButtonStartsAWaitingConfigurationAtOnce) {
  start({record("a", relay.ControlAddress())}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  ASSERT_TRUE(app->StartProxy("a").has_value());
  EXPECT_EQ(nextRegistration(relay), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_TRUE(clock->WaitSleepers(0)) << "the wait goes on";
  monitor->SetOnline(true);
  EXPECT_EQ(relay.WaitRegistration(kQuiet), std::nullopt) << "started twice";
  EXPECT_EQ(app->StartProxy("a").error().Text(), "proxy already running");
}

// Stop and delete act on a waiting configuration as on a stopped one, and end its wait.
TEST_F(AutoConnectTest, StopAndDeleteEndTheWait) {
  struct Case {
    const char* name;
    Result<> (App::*operation)(const std::string&);
    std::size_t listedAfter;
  };
  for (const Case& each :
       {Case{"stop", &App::StopProxy, 1}, Case{"delete", &App::DeleteConfig, 0}}) {
    SCOPED_TRACE(each.name);
    start({record("a", relay.ControlAddress())}, false);
    ASSERT_TRUE(clock->WaitSleepers(1));
    ASSERT_TRUE(((*app).*each.operation)("a").has_value());
    EXPECT_TRUE(clock->WaitSleepers(0));
    std::vector<ProxyConfig> configs = app->ListConfigs();
    ASSERT_EQ(configs.size(), each.listedAfter);
    if (!configs.empty()) {
      EXPECT_EQ(configs[0].Status, "stopped");
    }
    monitor->SetOnline(true);
    clock->Advance(2min);
    EXPECT_EQ(relay.WaitRegistration(kQuiet), std::nullopt);
    app.reset();
  }
}

TEST_F(AutoConnectTest, EditWhileWaitingKeepsWaitingAndStartsWithTheNewFields) {
  start({record("a", ClosedPortAddress())}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  ASSERT_TRUE(app->UpdateConfig("a", {.Name = "edited",
                                      .ServerAddr = relay.ControlAddress(),
                                      .TunnelAddr = "1",
                                      .LocalAddr = "127.0.0.1:1",
                                      .Subdomain = "new",
                                      .Proto = "tcp"})
                  .has_value());
  EXPECT_EQ(listed("a").Status, "waiting");
  monitor->SetOnline(true);
  EXPECT_EQ(nextRegistration(relay), "|new|tcp|");
}

// After the wait, a first dial that fails at the network level is made again after 1 s, then
// after pauses that double, up to a last attempt two minutes after the first; the card shows
// "waiting" meanwhile, and the error is recorded only when the attempts are over.
TEST_F(AutoConnectTest, FirstDialIsRetriedWithBackoffUpToTwoMinutes) {
  std::string refusing = ClosedPortAddress();
  start({record("a", refusing)}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  monitor->SetOnline(true);

  std::vector<WaitClock::Duration> attemptsAt;
  for (;;) {
    // Each pause: one task sleeps on the clock until the next attempt.
    if (!clock->WaitSleepers(1)) break;
    EXPECT_EQ(listed("a").Status, "waiting");
    EXPECT_EQ(listed("a").ErrorMsg, "");
    clock->Advance(*clock->NextWake());
    attemptsAt.push_back(clock->Elapsed());
    if (attemptsAt.size() > 10) break;
  }
  EXPECT_EQ(attemptsAt, (std::vector<WaitClock::Duration>{1s, 3s, 7s, 15s, 31s, 63s, 120s}));
  ASSERT_TRUE(errorRecorded("a"));
  EXPECT_EQ(listed("a").ErrorMsg, dialError(refusing));
  EXPECT_EQ(listed("a").Status, "stopped");
  EXPECT_TRUE(notifier->Notices().empty()) << "a run that never came up brings no notice";
}

TEST_F(AutoConnectTest, RetryStopsOnceTheServerAnswers) {
  std::string address = ClosedPortAddress();
  start({record("a", address)}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  monitor->SetOnline(true);
  ASSERT_TRUE(clock->WaitSleepers(1));  // the first pause after a refused dial
  testing::RelayOptions options;
  options.controlPort =
      static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
  testing::RelayServer late(options);
  clock->Advance(1s);
  EXPECT_EQ(nextRegistration(late), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_EQ(listed("a").ErrorMsg, "");
}

TEST_F(AutoConnectTest, StartButtonDuringTheRetryStartsAFreshRun) {
  std::string address = ClosedPortAddress();
  start({record("a", address)}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  monitor->SetOnline(true);
  ASSERT_TRUE(clock->WaitSleepers(1));
  ASSERT_EQ(listed("a").Status, "waiting");
  ASSERT_TRUE(app->StartProxy("a").has_value());
  // The page's start makes one attempt, as ever, and records its error; the retry has ended.
  ASSERT_TRUE(errorRecorded("a"));
  EXPECT_TRUE(clock->WaitSleepers(0));
  EXPECT_EQ(listed("a").Status, "stopped");
}

// Only a network-level failure of the first dial of a run that waited is retried.
TEST_F(AutoConnectTest, NoRetryForRejectionsMalformedAddressesManualOrOnlineStarts) {
  testing::RelayServer rejecting({.replyType = 3});
  struct Case {
    const char* name;
    std::string serverAddr;
    bool onlineAtStartup;
    bool startedFromThePage;
  };
  const std::vector<Case> cases = {
      {"rejected after the wait", rejecting.ControlAddress(), false, false},
      {"no port, after the wait", "127.0.0.1", false, false},
      {"refused, online at start-up", ClosedPortAddress(), true, false},
      {"refused, started from the page", ClosedPortAddress(), true, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    start({record("a", each.serverAddr, !each.startedFromThePage)}, each.onlineAtStartup);
    if (!each.onlineAtStartup) {
      ASSERT_TRUE(clock->WaitSleepers(1));
      monitor->SetOnline(true);
    }
    if (each.startedFromThePage) {
      ASSERT_TRUE(app->StartProxy("a").has_value());
    }
    ASSERT_TRUE(errorRecorded("a"));
    EXPECT_EQ(listed("a").ErrorMsg, each.serverAddr == rejecting.ControlAddress()
                                        ? "server rejected registration"
                                        : dialError(each.serverAddr));
    EXPECT_EQ(clock->NextWake(), std::nullopt);
    EXPECT_EQ(clock->Elapsed(), 0s);
    app.reset();
  }
}

// A run that registered and then fails on its own is not dialled again, and brings a notice
// with the configuration's name and the error; one that the user stopped brings none.
TEST_F(AutoConnectTest, ARunThatWasUpFailsWithANoticeAndNoRetry) {
  start({record("a", relay.ControlAddress())}, false);
  ASSERT_TRUE(clock->WaitSleepers(1));
  monitor->SetOnline(true);
  ASSERT_EQ(nextRegistration(relay), "|a|tcp|");
  ASSERT_TRUE(listedStatusBecomes("a", "running"));
  relay.CloseControl();
  ASSERT_TRUE(errorRecorded("a"));
  EXPECT_EQ(listed("a").ErrorMsg, "EOF");
  EXPECT_EQ(listed("a").Status, "stopped");
  EXPECT_EQ(relay.WaitRegistration(kQuiet), std::nullopt);
  EXPECT_EQ(clock->NextWake(), std::nullopt);
  EXPECT_EQ(notifier->Notices(),
            (std::vector<RecordingNotifier::Notice>{{"name of a", "连接被服务器关闭。\nEOF"}}));

  ASSERT_TRUE(app->StartProxy("a").has_value());
  ASSERT_TRUE(listedStatusBecomes("a", "running"));
  ASSERT_TRUE(app->StopProxy("a").has_value());
  ASSERT_TRUE(relay.WaitControlEnded(kWait));
  app.reset();  // the stopped run's task has ended
  EXPECT_EQ(notifier->Notices().size(), 1u);
}

}  // namespace
}  // namespace dovetun
