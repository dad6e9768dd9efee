// The log view's operations on the log file of a run the App makes, against the test relay server.
#include "desktop/service/log_page_api.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/service/app_page_api.h"
#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/headless/tunnels_program.h"
#include "tests/desktop/service/app_test_support.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

// Drives the run through app directly but reads its log through the bridge, with JSON arguments as
// the page sends them. The log operations are registered with the bridge alone and are not handed
// the app.
class LogPageApiTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    startApp();
    RegisterLogOperations(bridge);
  }
  // Braced arguments such as {*id} become a JSON array even with one element. A failed call is
  // recorded without ending the test and gives an empty object.
  json call(std::string_view name, const json& args) {
    Result<json> result = bridge.Call(name, args.dump());
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().Text();
    return result.value_or(json::object());
  }
  PageBridge bridge;
};

TEST_F(LogPageApiTest, AWindowsRunIsReadAndFollowed) {
  testing::RelayServer relay;
  testing::EchoServer echo;
  Result<std::string> id =
      app->AddConfig({.Name = "web",
                      .ServerAddr = relay.ControlAddress(),
                      .TunnelAddr = std::to_string(relay.TunnelPort()),
                      .LocalAddr = "127.0.0.1:" + std::to_string(echo.TcpPort()),
                      .Subdomain = "web",
                      .Proto = "tcp"});
  ASSERT_TRUE(id);
  // Before the first start there is nothing to read, and that is an empty result, not an error.
  json empty = call("ReadLog", {*id});
  EXPECT_EQ(empty["text"], "");
  EXPECT_EQ(empty["at_start"], true);

  ASSERT_TRUE(app->StartProxy(*id));
  ASSERT_TRUE(relay.WaitRegistration(std::chrono::seconds(5)));
  json read;
  // The relay can see the registration before the run has logged it, so the log is polled. Each
  // poll replaces read, which keeps its "end" matched to the text just checked.
  ASSERT_TRUE(WaitUntil([&] {
    read = call("ReadLog", {*id});
    return read["text"].get<std::string>().find("registered as web") != std::string::npos;
  }));
  EXPECT_EQ(read["at_start"], true);

  // The echoed "ping" proves that the visitor's connection went through the tunnel to the local
  // service, the event the next log line reports.
  auto visitor = testing::TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write("ping"));
  ASSERT_EQ(visitor->ReadExactly(4), "ping");
  std::string followed;
  // Following starts where the last read ended, and each reply's "end" goes into the next call. A
  // poll that finds nothing new adds empty text.
  json end = read["end"];
  ASSERT_TRUE(WaitUntil([&] {
    json next = call("FollowLog", {*id, end});
    followed += next["text"].get<std::string>();
    end = next["end"];
    return followed.find("local service connected") != std::string::npos;
  })) << followed;
  // That line lies before the first cursor, so finding it here would mean that text was delivered
  // again.
  EXPECT_EQ(followed.find("registered as web"), std::string::npos) << "nothing twice";

  // The number of arguments picks the operation: the ids "../x" and "" go to ReadLog, the valid id
  // with a malformed cursor to FollowLog.
  for (const json& args : {json{"../x"}, json{*id, "not a cursor"}, json{""}}) {
    EXPECT_FALSE(bridge.Call(args.size() == 1 ? "ReadLog" : "FollowLog", args.dump())) << args;
  }
}

// dovetun-tunnels logs -f, a process of its own on the same folders, follows the window's run.
TEST_F(LogPageApiTest, AnotherProcessFollowsAWindowsRun) {
  testing::RelayServer relay;
  testing::EchoServer echo;
  Result<std::string> id =
      app->AddConfig({.Name = "web",
                      .ServerAddr = relay.ControlAddress(),
                      .TunnelAddr = std::to_string(relay.TunnelPort()),
                      .LocalAddr = "127.0.0.1:" + std::to_string(echo.TcpPort()),
                      .Subdomain = "web",
                      .Proto = "tcp"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(app->StartProxy(*id));
  ASSERT_TRUE(relay.WaitRegistration(std::chrono::seconds(5)));
  // The follower is given the configuration's name, not its id, and must show the registration
  // line whether it was logged before or after the follower started.
  testing::TunnelsProgram follow(root, {"logs", "-f", "web"});
  ASSERT_TRUE(testing::WaitFor([&] {
    return follow.Out().find("registered as web") != std::string::npos;
  })) << follow.Out()
      << follow.Err();

  // The visitor comes only once the follower has shown output, so the line about the local service
  // has to reach a follower already running.
  auto visitor = testing::TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write("ping"));
  ASSERT_EQ(visitor->ReadExactly(4), "ping");
  ASSERT_TRUE(testing::WaitFor([&] {
    return follow.Out().find("local service connected") != std::string::npos;
  })) << follow.Out();
  // Following is ended by a signal, and status 0 is expected as for an ordinary exit.
  follow.Signal(SIGTERM);
  std::optional<testing::TunnelsProgram::Ended> ended = follow.Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
}

}  // namespace
}  // namespace dovetun
