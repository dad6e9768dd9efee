// Runs flagged to reconnect: started again after a drop, with pauses that grow, sooner when the
// network comes back or the machine resumes; ended at once by the user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runs/reconnect_backoff.h"
#include "desktop/service/app.h"
#include "test_relay_server/relay_server.h"
#include "tests/desktop/runs/desktop_fakes.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using namespace std::chrono_literals;
using Notices = std::vector<RecordingNotifier::Notice>;

constexpr auto kWait = 5s;
// Only for checks that something does not happen: long enough for it to have happened.
constexpr auto kQuiet = 300ms;

unsigned short portOf(const std::string& address) {
  return static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A pause drawn for a base pause lies in its last quarter or at it.
bool pauseFits(WaitClock::Duration pause, WaitClock::Duration base) {
  return pause >= base * 3 / 4 && pause <= base;
}

class ReconnectTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    relay = std::make_unique<testing::RelayServer>();
    address = relay->ControlAddress();
  }

  // Starts the App on one configuration "a" of the relay, flagged to reconnect or not, and
  // starts it; returns once it has registered.
  void startRegistered(bool reconnect = true) {
    writeConfigFile(R"([{"id": "a", "name": "name of a", "server_addr": ")" + address +
                    R"(", "tunnel_addr": "1", "local_addr": "127.0.0.1:1", "subdomain": "a", )"
                    R"("proto": "tcp", "auto_start": false)" +
                    (reconnect ? R"(, "reconnect": true)" : "") + "}]");
    startApp({.network = monitor, .notifier = notifier, .clock = clock, .sleep = sleep});
    ASSERT_TRUE(app->StartProxy("a").has_value());
    ASSERT_EQ(nextRegistration(), "|a|tcp|");
    ASSERT_TRUE(listedStatusBecomes("a", "running"));
  }

  std::string nextRegistration() { return relay->WaitRegistration(kWait).value_or("none"); }

  // Brings the relay back on the same port, answering registrations with replyType.
  void restartRelay(std::uint8_t replyType = 2) {
    relay.reset();
    testing::RelayOptions options;
    options.controlPort = portOf(address);
    options.replyType = replyType;
    relay = std::make_unique<testing::RelayServer>(options);
  }

  // Waits until the run sleeps before its next try; returns the pause.
  std::optional<WaitClock::Duration> nextPause() {
    if (!clock->WaitSleepers(1)) return std::nullopt;
    return clock->NextWake();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeNetworkMonitor> monitor = std::make_shared<FakeNetworkMonitor>(true);
  std::shared_ptr<FakeSleepMonitor> sleep = std::make_shared<FakeSleepMonitor>();
  std::unique_ptr<testing::RelayServer> relay;
  std::string address;
};

// The server closes the control connection: the run is listed reconnecting with the error and
// its next try, registers again after about a second, and the user hears once of each.
TEST_F(ReconnectTest, ADroppedRunRegistersAgain) {
  startRegistered();
  relay->CloseControl();
  std::optional<WaitClock::Duration> pause = nextPause();
  ASSERT_TRUE(pause);
  EXPECT_TRUE(pauseFits(*pause, 1s)) << pause->count();
  ProxyConfig waiting = listed("a");
  EXPECT_EQ(waiting.Status, "reconnecting");
  EXPECT_EQ(waiting.ErrorMsg, "EOF");
  EXPECT_EQ(waiting.NextTryIn, 1);
  EXPECT_NE(readConfigFile().find(R"("error_msg": "EOF")"), std::string::npos);
  EXPECT_EQ(relay->WaitRegistration(kQuiet), std::nullopt);

  clock->Advance(*pause);
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  EXPECT_TRUE(WaitUntil([&] {
    ProxyConfig config = listed("a");
    return config.Status == "running" && config.ErrorMsg.empty();
  }));
  EXPECT_TRUE(WaitUntil([&] { return notifier->Notices().size() == 2; }));
  EXPECT_EQ(notifier->Notices(), (Notices{{"name of a", "连接被服务器关闭。\nreconnecting: EOF"},
                                          {"name of a", "reconnected"}}));
  EXPECT_EQ(listed("a").NextTryIn, -1);
}

// While the server is down the pauses double, each shortened by up to a quarter, up to a minute;
// the run registers at the first try after the server is back.
TEST_F(ReconnectTest, ServerDownForAWhile) {
  startRegistered();
  relay.reset();
  std::optional<WaitClock::Duration> pause;
  for (WaitClock::Duration base : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    if (pause) clock->Advance(*pause);
    pause = nextPause();
    ASSERT_TRUE(pause) << "base " << base.count();
    EXPECT_TRUE(pauseFits(*pause, base)) << pause->count() << " for " << base.count();
    EXPECT_EQ(listed("a").Status, "reconnecting");
  }
  restartRelay();
  EXPECT_LE(*pause, WaitClock::Duration(ReconnectBackoff::kCap));
  clock->Advance(*pause);
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_TRUE(WaitUntil([&] { return notifier->Notices().size() == 2; }));
  EXPECT_EQ(notifier->Notices().size(), 2u) << "one notice for the drop, one for the return";
}

// After a drop the server may still hold the old registration: its rejection is tried again.
// A run that never registered takes a rejection as final.
TEST_F(ReconnectTest, RejectionAfterADropIsRetriedAndAFirstOneIsNot) {
  startRegistered();
  restartRelay(3);
  std::optional<WaitClock::Duration> pause = nextPause();
  ASSERT_TRUE(pause);
  clock->Advance(*pause);
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  pause = nextPause();
  ASSERT_TRUE(pause) << "the rejection is tried again";
  EXPECT_TRUE(pauseFits(*pause, 2s)) << pause->count();
  EXPECT_EQ(listed("a").ErrorMsg, "server rejected registration");
  EXPECT_EQ(listed("a").Status, "reconnecting");
  restartRelay();
  clock->Advance(*pause);
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  EXPECT_TRUE(listedStatusBecomes("a", "running"));

  ASSERT_TRUE(app->StopProxy("a").has_value());
  restartRelay(3);
  ASSERT_TRUE(app->StartProxy("a").has_value());
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  EXPECT_TRUE(WaitUntil([&] { return listed("a").ErrorMsg == "server rejected registration"; }));
  EXPECT_EQ(listed("a").Status, "stopped");
  EXPECT_TRUE(clock->WaitSleepers(0));
  EXPECT_EQ(clock->NextWake(), std::nullopt);
}

// Every try that registers starts the pauses over: drops half a minute apart, or at once, keep the
// pause at about a second.
TEST_F(ReconnectTest, PausesStartOverAfterEveryRegistration) {
  startRegistered();
  for (WaitClock::Duration registeredFor : {30s, 30s, 30s, 0s, 0s, 0s}) {
    SCOPED_TRACE(registeredFor.count());
    clock->Advance(registeredFor);
    relay->CloseControl();
    std::optional<WaitClock::Duration> pause = nextPause();
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pauseFits(*pause, 1s)) << pause->count();
    clock->Advance(*pause);
    ASSERT_EQ(nextRegistration(), "|a|tcp|");
    ASSERT_TRUE(listedStatusBecomes("a", "running"));
  }
}

// Stop, delete and edit end the wait at once; an edit starts the run again with its new fields.
TEST_F(ReconnectTest, TheUserEndsTheWait) {
  struct Case {
    const char* name;
    std::function<Result<>(App&)> operation;
    std::optional<std::string> registration;  // at once, without the clock moving
  };
  const Case cases[] = {
      {"stop", [](App& app) { return app.StopProxy("a"); }, std::nullopt},
      {"delete", [](App& app) { return app.DeleteConfig("a"); }, std::nullopt},
      {"reconnect off", [](App& app) { return app.SetReconnect("a", false); }, std::nullopt},
      {"edit",
       [this](App& app) {
         return app.UpdateConfig("a", {.Name = "edited",
                                       .ServerAddr = address,
                                       .TunnelAddr = "1",
                                       .LocalAddr = "127.0.0.1:1",
                                       .Subdomain = "new",
                                       .Proto = "tcp"});
       },
       "|new|tcp|"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    startRegistered();
    relay->CloseControl();
    ASSERT_TRUE(nextPause());
    ASSERT_TRUE(each.operation(*app).has_value());
    EXPECT_TRUE(clock->WaitSleepers(0));
    if (each.registration) {
      EXPECT_EQ(nextRegistration(), *each.registration);
    } else {
      clock->Advance(2min);
      EXPECT_EQ(relay->WaitRegistration(kQuiet), std::nullopt);
      EXPECT_NE(listed("a").Status, "reconnecting");
    }
    app.reset();
    EXPECT_EQ(notifier->Notices().size(), 1u) << "only the drop's";
    notifier = std::make_shared<RecordingNotifier>();
  }
}

// The network coming back, or a resume from sleep, ends the pause; a resume also registers a
// run that is up again at once, without a notice.
TEST_F(ReconnectTest, NetworkAndResumeEndThePause) {
  startRegistered();
  relay->CloseControl();
  ASSERT_TRUE(nextPause());
  monitor->SetOnline(true);
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  ASSERT_TRUE(listedStatusBecomes("a", "running"));

  relay->CloseControl();
  ASSERT_TRUE(nextPause());
  sleep->Resume();
  EXPECT_EQ(nextRegistration(), "|a|tcp|");
  ASSERT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_TRUE(WaitUntil([&] { return notifier->Notices().size() == 4; }));

  sleep->Resume();
  EXPECT_EQ(nextRegistration(), "|a|tcp|") << "the run registers again on a new connection";
  EXPECT_TRUE(listedStatusBecomes("a", "running"));
  EXPECT_EQ(clock->Elapsed(), 0s);
  EXPECT_EQ(relay->WaitRegistration(kQuiet), std::nullopt);
  EXPECT_EQ(notifier->Notices().size(), 4u) << "a resume brings no notice";
}

// A run without the flag takes no part: a resume leaves it alone.
TEST_F(ReconnectTest, UnflaggedRunIgnoresResume) {
  startRegistered(false);
  sleep->Resume();
  EXPECT_EQ(relay->WaitRegistration(kQuiet), std::nullopt);
  relay->CloseControl();
  EXPECT_TRUE(WaitUntil([&] { return listed("a").ErrorMsg == "EOF"; }));
  EXPECT_EQ(listed("a").Status, "stopped");
  EXPECT_EQ(clock->NextWake(), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return !notifier->Notices().empty(); }));
  EXPECT_EQ(notifier->Notices(), (Notices{{"name of a", "连接被服务器关闭。\nEOF"}}));
}

}  // namespace
}  // namespace dovetun
