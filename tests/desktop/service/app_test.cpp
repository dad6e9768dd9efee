#include "desktop/service/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/log.h"
#include "desktop/live/process_stamp.h"
#include "desktop/service/error_explanation.h"
#include "desktop/store/key_protection.h"
#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/runs/desktop_fakes.h"
#include "tests/desktop/service/app_test_support.h"
#include "tests/desktop/store/file_size_limit_linux.h"
#include "tests/desktop/store/store_test_support.h"

namespace dovetun {
namespace {

// The relay is a member, so it outlives the App: TearDown resets the App, and with it the runs,
// before the fixture's members are destroyed.
class AppTest : public AppFixture {
 protected:
  // Adds a tcp configuration against the relay under this subdomain; returns its id.
  std::string addRelayConfig(const std::string& subdomain) { return addConfigOn(relay, subdomain); }

  // A tcp configuration named after its subdomain, on the server at controlAddress.
  static EditedFields tcpFields(const std::string& subdomain, std::string controlAddress,
                                int tunnelPort) {
    // Registering needs no local service, so LocalAddr names port 1. The test that sends visitor
    // data replaces it with the address of an echo server.
    return {.Name = subdomain,
            .ServerAddr = std::move(controlAddress),
            .TunnelAddr = std::to_string(tunnelPort),
            .LocalAddr = "127.0.0.1:1",
            .Subdomain = subdomain,
            .Proto = "tcp"};
  }

  std::string addConfigOn(testing::RelayServer& server, const std::string& subdomain) {
    Result<std::string> id =
        app->AddConfig(tcpFields(subdomain, server.ControlAddress(), server.TunnelPort()));
    // The streamed message is evaluated only if the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    // After a failed add the test goes on with an empty id; the check above has already marked it
    // as failed.
    return id.value_or("");
  }

  // A file record against the relay, as the file holds it.
  std::string relayRecord(const std::string& id, const std::string& subdomain, bool autoStart,
                          const std::string& errorMsg = "") {
    // Built as text rather than through AddConfig, so that a file can hold shared ids, old errors
    // or a set auto_start flag before the first startup. The values go in unescaped: an argument
    // with a quote or a backslash would break the JSON.
    std::string record = R"({"id": ")" + id + R"(", "name": ")" + subdomain +
                         R"(", "server_addr": ")" + relay.ControlAddress() +
                         R"(", "tunnel_addr": ")" + std::to_string(relay.TunnelPort()) +
                         R"(", "local_addr": "127.0.0.1:1", "subdomain": ")" + subdomain +
                         R"(", "proto": "tcp", "proxy_port": "", "auth": "", "auto_start": )" +
                         (autoStart ? "true" : "false") + R"(, "status": "stopped")";
    // The key is left out when there is no error, as tests search the whole file for "error_msg"
    // to see whether an error is recorded.
    if (!errorMsg.empty()) record += R"(, "error_msg": ")" + errorMsg + R"(")";
    return record + "}";
  }

  // The form in which the relay reports a tcp registration: subdomain "one" gives "|one|tcp|".
  static std::string registration(const std::string& subdomain) {
    return "|" + subdomain + "|tcp|";
  }

  // The next registration the server receives, or "none" after 5 s.
  static std::string nextRegistration(testing::RelayServer& server) {
    // A timeout becomes the text "none", so a missing registration shows up as a readable mismatch
    // in the caller's comparison.
    return server.WaitRegistration(kWait).value_or("none");
  }

  // The limit for events that must come. Checks that nothing came use a wait of zero instead,
  // mostly after the App has been reset.
  static constexpr std::chrono::seconds kWait{5};
  testing::RelayServer relay;
};

TEST_F(AppTest, FirstStartCreatesAnEmptyFileAndAddedRecordsListInOrder) {
  startApp();
  EXPECT_EQ(readConfigFile(), "[]");
  EXPECT_TRUE(app->ListConfigs().empty());

  Result<std::string> first = app->AddConfig({.Name = "one",
                                              .ServerAddr = "1.2.3.4:7000",
                                              .TunnelAddr = "7001",
                                              .LocalAddr = "127.0.0.1:8080",
                                              .Subdomain = "myapp",
                                              .Proto = "http",
                                              .Auth = "secret"});
  // A record with every field empty is accepted too: adding does not require the fields to be
  // filled in.
  Result<std::string> second = app->AddConfig({});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), 16u);
  EXPECT_NE(*first, *second);

  std::vector<ProxyConfig> configs = app->ListConfigs();
  ASSERT_EQ(configs.size(), 2u);
  // The whole record is compared, so the fields not set here must list with their default values.
  // Auth must come back as it was entered.
  ProxyConfig expected;
  expected.ID = *first;
  expected.Name = "one";
  expected.ServerAddr = "1.2.3.4:7000";
  expected.TunnelAddr = "7001";
  expected.LocalAddr = "127.0.0.1:8080";
  expected.Subdomain = "myapp";
  expected.Proto = "http";
  expected.Auth = "secret";
  expected.Status = "stopped";
  EXPECT_EQ(configs[0], expected);
  EXPECT_EQ(configs[1].ID, *second);
  EXPECT_EQ(configs[1].Status, "stopped");
  EXPECT_NE(readConfigFile().find(*second), std::string::npos) << "each add is saved";
}

// Idle, running, ended by the server, started again, and the refusal while running.
TEST_F(AppTest, RunGoesThroughItsStates) {
  startApp();
  std::string id = addRelayConfig("one");
  EXPECT_EQ(listed(id).Status, "stopped");

  ASSERT_TRUE(app->StartProxy(id).has_value());
  EXPECT_EQ(nextRegistration(relay), registration("one"));
  ASSERT_TRUE(listedStatusBecomes(id, "running"));

  std::string before = readConfigFile();
  // The time is compared as well as the text, because writing the same content again would leave
  // the text equal.
  std::filesystem::file_time_type writtenAt = std::filesystem::last_write_time(configPath);
  Result<> again = app->StartProxy(id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "proxy already running");
  EXPECT_EQ(readConfigFile(), before);
  EXPECT_EQ(std::filesystem::last_write_time(configPath), writtenAt) << "a refusal saves nothing";

  // The server ends the control connection: the run fails on its own and records why.
  relay.CloseControl();
  // The error is the signal that the run is over. Status and file are then read without polling,
  // so both must be up to date by the time the error is listed.
  ASSERT_TRUE(WaitUntil([&] { return !listed(id).ErrorMsg.empty(); }));
  EXPECT_EQ(listed(id).ErrorMsg, "EOF");
  EXPECT_EQ(listed(id).Status, "stopped");
  EXPECT_NE(readConfigFile().find(R"("error_msg": "EOF")"), std::string::npos);

  // The ended entry is replaced by a new run, and the old error is cleared at once.
  ASSERT_TRUE(app->StartProxy(id).has_value());
  // Read without polling: the cleared error must be in the file by the time StartProxy returns.
  EXPECT_EQ(readConfigFile().find("error_msg"), std::string::npos);
  EXPECT_EQ(listed(id).ErrorMsg, "");
  EXPECT_EQ(nextRegistration(relay), registration("one"));
  ASSERT_TRUE(listedStatusBecomes(id, "running"));
}

// A file another copy of the program publishes, here in the name of a living process that is
// not this one: the test's parent.
void publishAsAnotherCopy(const std::filesystem::path& folder,
                          const std::vector<std::string>& ids) {
  // The parent is a real process with a pid other than this one, and the stamp written below is
  // taken from it, so pid and stamp belong together.
  std::int64_t parent = getppid();
  std::string runs;
  for (const std::string& id : ids) {
    // The separator is empty for the first run and ", " for later ones. The figures differ from
    // those of the real run in the test, so a listing shows which source it came from.
    runs += std::string(runs.empty() ? "" : ", ") + R"({"id": ")" + id +
            R"(", "since": 1700000000, "visitors_now": 7, "visitors_total": 9, )"
            R"("bytes_to_local": 1, "bytes_from_local": 2, "rate_to_local": 3, )"
            R"("rate_from_local": 4})";
  }
  std::filesystem::create_directories(folder);
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the function returns.
  std::ofstream(folder / ("run-" + std::to_string(parent) + ".json"))
      << R"({"pid": )" << parent << R"(, "stamp": ")" << ProcessStamp(parent) << R"(", "runs": [)"
      << runs << "]}";
}

TEST_F(AppTest, LiveFiguresComeFromOwnRunsAndFromOtherCopiesForTheRest) {
  const std::filesystem::path folder = root / "runtime" / "dovetun-client";
  // Must come before startApp, since SetUp has unset the variable. The folder lies under root and
  // is removed with it.
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  testing::EchoServer echo;
  startApp();
  EditedFields mineFields = tcpFields("mine", relay.ControlAddress(), relay.TunnelPort());
  mineFields.LocalAddr = "127.0.0.1:" + std::to_string(echo.TcpPort());
  std::string mine = app->AddConfig(mineFields).value_or("");
  std::string theirs = addRelayConfig("theirs");
  std::string idle = addRelayConfig("idle");
  // The other copy claims "mine" as well as "theirs": the first shows that an own run takes
  // precedence, the second that the other copy's figures fill the gap. "idle" is in neither and
  // must not be listed.
  publishAsAnotherCopy(folder, {mine, theirs});

  ASSERT_TRUE(app->StartProxy(mine).has_value());
  ASSERT_EQ(nextRegistration(relay), registration("mine"));
  auto visitor = testing::TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write("hello"));
  // Having the echo back proves that five bytes went each way before the figures are polled.
  ASSERT_EQ(visitor->ReadExactly(5), "hello");

  // Published every 2 s, and listed from then on.
  auto liveOf = [&](const std::string& id) -> std::optional<LiveRun> {
    LiveRuns live = app->ListLive();
    if (!live.contains(id)) return std::nullopt;
    return live.at(id);
  };
  // Longer than the 5 s of WaitUntil, which would leave room for few of the 2 s publishing rounds
  // on a slow machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Waiting for the value 5 also rules out the other copy's entry for the same id, which has
  // bytes_to_local 1. An id that is not listed counts as a default LiveRun.
  while (liveOf(mine).value_or(LiveRun{}).visitors.bytesToLocal != 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<LiveRun> own = liveOf(mine);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, CurrentProcessId()) << "a run of this copy shows its own figures";
  // One visitor is still connected, and "hello" is five bytes in each direction.
  EXPECT_EQ(own->visitors,
            (VisitorFigures{
                .visitorsNow = 1, .visitorsTotal = 1, .bytesToLocal = 5, .bytesFromLocal = 5}));
  const std::filesystem::path ownFile =
      folder / ("run-" + std::to_string(CurrentProcessId()) + ".json");
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(ownFile); })) << "published";
  std::optional<LiveRun> other = liveOf(theirs);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->pid, getppid());
  EXPECT_EQ(other->visitors.visitorsNow, 7u);
  EXPECT_EQ(listed(theirs).Status, "stopped") << "its record keeps this copy's state";
  EXPECT_FALSE(liveOf(idle));

  // Stopped here, it is the other copy's run that is listed.
  ASSERT_TRUE(app->StopProxy(mine).has_value());
  ASSERT_TRUE(listedStatusBecomes(mine, "stopped"));
  // The file published in the parent's name still contains this id, so the entry changes its pid
  // instead of disappearing.
  EXPECT_EQ(liveOf(mine).value_or(LiveRun{}).pid, getppid());

  app.reset();
  EXPECT_FALSE(std::filesystem::exists(ownFile)) << "the file goes with its copy";
}

TEST_F(AppTest, UnknownIds) {
  startApp();
  std::string id = addRelayConfig("one");
  // With the file gone, its existence afterwards tells whether a call has saved.
  std::filesystem::remove(configPath);

  Result<> started = app->StartProxy("nope");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "config not found: nope");
  // Stopping an unknown id succeeds, while starting one is an error.
  EXPECT_TRUE(app->StopProxy("nope").has_value());
  EXPECT_FALSE(std::filesystem::exists(configPath)) << "neither saves";

  // These change no record but still save the whole list.
  struct Case {
    const char* name;
    std::function<Result<>()> call;
  };
  const Case cases[] = {
      {"DeleteConfig", [&] { return app->DeleteConfig("nope"); }},
      {"UpdateConfig", [&] { return app->UpdateConfig("nope", {.Name = "x"}); }},
      {"SetAutoStart", [&] { return app->SetAutoStart("nope", true); }},
  };
  for (const Case& c : cases) {
    // Removed before each call, so that each has to write the file itself and cannot pass on the
    // save of the one before.
    std::filesystem::remove(configPath);
    EXPECT_TRUE(c.call().has_value()) << c.name;
    EXPECT_NE(readConfigFile().find(id), std::string::npos) << c.name;
  }
  ASSERT_EQ(app->ListConfigs().size(), 1u);
  EXPECT_EQ(listed(id).Name, "one");
  EXPECT_FALSE(listed(id).AutoStart);
}

// An auto-connect whose key this account can no longer decrypt is not dropped without a word: its
// error is on its card and in a notice.
TEST_F(AppTest, AnAutoConnectWhoseKeyCannotBeDecryptedShowsItsError) {
  startApp();
  EditedFields keyed = tcpFields("keyed", relay.ControlAddress(), relay.TunnelPort());
  keyed.Auth = "s3cret";
  Result<std::string> id = app->AddConfig(keyed);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(app->SetAutoStart(*id, true).has_value());
  app.reset();
  ASSERT_TRUE(std::filesystem::remove(root / "data" / "dovetun-client" / "master.key"));
  ForgetMasterKeys();  // as at a new start of the program

  auto notifier = std::make_shared<RecordingNotifier>();
  AppEnvironment environment;
  environment.notifier = notifier;
  startApp(environment);
  EXPECT_TRUE(WaitUntil([&] { return !listed(*id).ErrorMsg.empty(); }));
  EXPECT_TRUE(listed(*id).ErrorMsg.starts_with("auth key cannot be decrypted: "))
      << listed(*id).ErrorMsg;
  EXPECT_EQ(listed(*id).Status, "stopped");
  ASSERT_TRUE(WaitUntil([&] { return notifier->Notices().size() == 1; }));
  EXPECT_EQ(notifier->Notices()[0].title, "keyed");
  EXPECT_EQ(notifier->Notices()[0].body, Explained(listed(*id).ErrorMsg));
  app.reset();
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(0)), std::nullopt);
}

// A key this account can no longer decrypt is refused rather than sent empty.
TEST_F(AppTest, StartRefusesAKeyThatCannotBeDecrypted) {
  startApp();
  EditedFields keyed = tcpFields("keyed", relay.ControlAddress(), relay.TunnelPort());
  keyed.Auth = "s3cret";
  Result<std::string> id = app->AddConfig(keyed);
  ASSERT_TRUE(id.has_value());
  app.reset();
  // remove returns true only if the file was there, which also proves that the key was sealed with
  // this key file and not elsewhere.
  ASSERT_TRUE(std::filesystem::remove(root / "data" / "dovetun-client" / "master.key"));
  ForgetMasterKeys();  // as at a new start of the program

  startApp();
  std::string before = readConfigFile();
  Result<> started = app->StartProxy(*id);
  ASSERT_FALSE(started.has_value());
  // Only the prefix is fixed; the reason follows it.
  EXPECT_TRUE(started.error().Text().starts_with("auth key cannot be decrypted: "))
      << started.error().Text();
  // The refusal comes from StartProxy itself, so no error is recorded in the file as it would be
  // for a failed run.
  EXPECT_EQ(readConfigFile(), before);
  EXPECT_EQ(listed(*id).Status, "stopped");
  app.reset();
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(AppTest, FailedRunRecordsItsErrorButStoppedRunRecordsNothing) {
  startApp();
  std::string unreachable = ClosedPortAddress();
  Result<std::string> failing = app->AddConfig(tcpFields("down", unreachable, 7001));
  ASSERT_TRUE(failing.has_value());
  std::string stopped = addRelayConfig("one");

  // The start succeeds although nothing listens at the address: the dial is made by the run, and
  // its failure appears later in the record.
  ASSERT_TRUE(app->StartProxy(*failing).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !listed(*failing).ErrorMsg.empty(); }));
  // The expected text comes from a client run directly on the same address, so the test does not
  // depend on the system's wording of a refused connection.
  ClientFields fields;
  fields.serverAddr = unreachable;
  Result<> direct = Client(fields).Start(Context::Background());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(listed(*failing).ErrorMsg, direct.error().Text());
  EXPECT_NE(readConfigFile().find(direct.error().Text()), std::string::npos);

  ASSERT_TRUE(app->StartProxy(stopped).has_value());
  ASSERT_TRUE(listedStatusBecomes(stopped, "running"));
  // Taken once the run is up, so the comparison at the end covers just what the stop and the end
  // of the run write.
  std::string before = readConfigFile();
  ASSERT_TRUE(app->StopProxy(stopped).has_value());
  ASSERT_TRUE(relay.WaitControlEnded(kWait));
  EXPECT_TRUE(listedStatusBecomes(stopped, "stopped"));
  app.reset();  // the stopped run's task has ended
  EXPECT_EQ(readConfigFile(), before);
}

TEST_F(AppTest, EditRestartsARunningConfigurationOnlyWithItsNewFields) {
  startApp();
  std::string idle = addRelayConfig("idle");
  std::string running = addRelayConfig("one");
  ASSERT_TRUE(app->StartProxy(running).has_value());
  EXPECT_EQ(nextRegistration(relay), registration("one"));

  // Name and subdomain differ here, unlike in the other records, so the listed name must come from
  // the Name field.
  EditedFields renamed = tcpFields("idle2", relay.ControlAddress(), relay.TunnelPort());
  renamed.Name = "renamed";
  ASSERT_TRUE(app->UpdateConfig(idle, renamed).has_value());
  EXPECT_EQ(listed(idle).Name, "renamed");
  EXPECT_NE(readConfigFile().find("renamed"), std::string::npos);

  // The running one moves to another server under another name.
  testing::RelayServer other;
  ASSERT_TRUE(
      app->UpdateConfig(running, tcpFields("two", other.ControlAddress(), other.TunnelPort()))
          .has_value());
  EXPECT_TRUE(relay.WaitControlEnded(kWait)) << "the first run was cancelled";
  EXPECT_EQ(nextRegistration(other), registration("two"));
  ASSERT_TRUE(listedStatusBecomes(running, "running"));
  EXPECT_EQ(listed(running).ErrorMsg, "") << "a cancelled run records nothing";

  app.reset();
  // The registration of "one" was taken from the relay earlier, so anything left now would come
  // from the idle record or from a restart on the old server.
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(0)), std::nullopt)
      << "editing an idle configuration starts nothing";
}

TEST_F(AppTest, DeletingARunningConfigurationStopsItAndRemovesIt) {
  startApp();
  std::string kept = addRelayConfig("kept");
  std::string deleted = addRelayConfig("deleted");
  ASSERT_TRUE(app->StartProxy(deleted).has_value());
  ASSERT_TRUE(listedStatusBecomes(deleted, "running"));

  ASSERT_TRUE(app->DeleteConfig(deleted).has_value());
  ASSERT_TRUE(relay.WaitControlEnded(kWait));
  std::vector<ProxyConfig> configs = app->ListConfigs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].ID, kept);
  // The id must be gone from the file as well, or the record would come back at the next startup.
  EXPECT_EQ(readConfigFile().find(deleted), std::string::npos);
}

// A start takes the first record with the id; changes by a shared id are refused (see
// hand_edits_app_test.cpp): the page cannot tell which card the user meant.
TEST_F(AppTest, TwoRecordsSharingAnIdStartTheFirstAndRefuseChanges) {
  writeConfigFile("[" + relayRecord("dup", "first", false) + "," +
                  relayRecord("dup", "second", false) + "]");
  startApp();
  ASSERT_TRUE(app->StartProxy("dup").has_value());
  EXPECT_EQ(nextRegistration(relay), registration("first"));
  // Run state is kept by id, not by record: one run, that of "first", makes both records list as
  // running.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<ProxyConfig> configs = app->ListConfigs();
    return configs.size() == 2 && configs[0].Status == "running" && configs[1].Status == "running";
  })) << "both list with the state of the one id";

  EXPECT_FALSE(app->SetAutoStart("dup", true).has_value());
  EXPECT_FALSE(app->DeleteConfig("dup").has_value());
  std::vector<ProxyConfig> configs = app->ListConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_FALSE(configs[0].AutoStart);
  EXPECT_EQ(configs[0].Status, "running") << "a refused delete leaves the run alone";
}

TEST_F(AppTest, StartupClearsErrorsAndStartsFlaggedConfigurations) {
  // The three records separate the two effects: "a" has a flag and an error, "b" an error only,
  // "c" a flag only. Errors must go from "a" and "b", while "a" and "c" start.
  writeConfigFile("[" + relayRecord("a", "a", true, "old failure") + "," +
                  relayRecord("b", "b", false, "old failure") + "," + relayRecord("c", "c", true) +
                  "]");
  startApp();
  EXPECT_EQ(readConfigFile().find("error_msg"), std::string::npos);
  for (const ProxyConfig& config : app->ListConfigs()) EXPECT_EQ(config.ErrorMsg, "");

  ASSERT_TRUE(listedStatusBecomes("a", "running"));
  ASSERT_TRUE(listedStatusBecomes("c", "running"));
  EXPECT_EQ(listed("b").Status, "stopped");
  std::vector<std::string> registrations = {nextRegistration(relay), nextRegistration(relay)};
  // The two runs may register in either order, so the list is sorted before it is compared.
  std::sort(registrations.begin(), registrations.end());
  EXPECT_EQ(registrations, (std::vector<std::string>{registration("a"), registration("c")}));
  app.reset();
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(AppTest, StartupLeavesAFileThatCannotBeReadUnchanged) {
  // An empty file, an array cut off in the middle, two arrays in a row, and text that is not JSON.
  // The empty file must stay empty: "[]" is written only where there was no file.
  const std::string cases[] = {"", "[{\"id\": \"a\"", "[] []", "not json"};
  for (const std::string& text : cases) {
    writeConfigFile(text);
    startApp();
    EXPECT_TRUE(app->ListConfigs().empty()) << text;
    EXPECT_EQ(readConfigFile(), text);
    app.reset();
  }
}

TEST_F(AppTest, CallBeforeStartupFinishesWaitsForTheLoadedList) {
  writeConfigFile("[" + relayRecord("a", "a", false) + "]");
  // Created by hand because startApp would call startup at once, leaving no moment for an early
  // call.
  app = std::make_unique<App>();
  std::vector<ProxyConfig> early;
  // The thread may call before or after startup begins; both orders must give the loaded record.
  // Without the wait, the early order could return an empty list.
  std::thread caller([&] { early = app->ListConfigs(); });
  app->startup(Context::Background());
  // The join makes it valid to read early, which the other thread writes without a lock.
  caller.join();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].ID, "a");
}

// A failing save reaches the callers that can report it, and the list stays as it was: the user,
// told that saving failed, finds what the file holds.
TEST_F(AppTest, FailedSaveIsReportedAndLeavesTheListAsItWas) {
  startApp();
  std::string running = addRelayConfig("one");
  std::string idle = addRelayConfig("two");
  ASSERT_TRUE(app->StartProxy(running).has_value());
  ASSERT_TRUE(listedStatusBecomes(running, "running"));
  EXPECT_EQ(nextRegistration(relay), registration("one"));
  std::vector<ProxyConfig> before = app->ListConfigs();
  std::string fileBefore = readConfigFile();

  // The sink may be called from the threads of runs as well as from this one, hence the lock
  // around lines.
  std::mutex linesMu;
  std::vector<std::string> lines;
  {
    // While this guard is in force, saving fails with the system's "File too large" error. The
    // relay and the runs, which use sockets, go on working.
    testing::FileSizeLimit noRoom(1);
    Result<std::string> added = app->AddConfig({.Name = "three"});
    ASSERT_FALSE(added.has_value());
    EXPECT_NE(added.error().Text().find("File too large"), std::string::npos)
        << added.error().Text();
    EXPECT_FALSE(app->SetAutoStart(idle, true).has_value());
    EXPECT_FALSE(app->UpdateConfig(idle, {.Name = "renamed"}).has_value());
    EXPECT_FALSE(app->DeleteConfig(idle).has_value());
    // One comparison covers the four refused calls: no record added, flagged, renamed or removed.
    EXPECT_EQ(app->ListConfigs(), before);

    // The edit stopped the run; it is not restarted, and says so.
    EXPECT_FALSE(app->UpdateConfig(running, {.Name = "moved"}).has_value());
    EXPECT_TRUE(relay.WaitControlEnded(kWait));
    ASSERT_TRUE(listedStatusBecomes(running, "stopped"));
    EXPECT_EQ(listed(running).Name, "one");

    // A start has no one to tell about its save: it goes ahead and logs one line.
    SetLogSink([&](std::string_view line) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(line);
    });
    ASSERT_TRUE(app->StartProxy(idle).has_value());
    // Taken off before lines is read below without the lock.
    SetLogSink({});
  }
  // The run's own lines may come too.
  ASSERT_FALSE(lines.empty());
  // The save must be attempted before the run logs anything, so its line comes first.
  EXPECT_NE(lines[0].find("save configuration file: "), std::string::npos) << lines[0];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("save configuration file: ") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(nextRegistration(relay), registration("two"));
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(0)), std::nullopt)
      << "the run stopped by the failed edit was restarted";
  // Not one of the failed saves may have cut short or replaced the file written before the limit.
  EXPECT_EQ(readConfigFile(), fileBefore);
}

// Many calls at once from several threads while runs start, fail and are stopped.
TEST_F(AppTest, ConcurrentCallsWhileRunsStartAndFail) {
  startApp();
  // Two configurations reach the relay and the third is refused, so runs that succeed and runs
  // that fail overlap.
  std::vector<std::string> ids = {addRelayConfig("one"), addRelayConfig("two")};
  Result<std::string> failing = app->AddConfig(tcpFields("down", ClosedPortAddress(), 7001));
  ASSERT_TRUE(failing.has_value());
  ids.push_back(*failing);

  const int tunnelPort = relay.TunnelPort();
  std::atomic<bool> done = false;
  std::vector<std::thread> callers;
  for (int thread = 0; thread < 4; ++thread) {
    // thread is captured by value because the loop changes it; the rest can be captured by
    // reference, as the threads are joined before those variables go.
    callers.emplace_back([&, thread] {
      // Seeded with the thread's index, so each thread draws the same sequence of numbers every
      // time; how the threads interleave still varies.
      std::mt19937 random(thread);
      for (int call = 0; call < 150; ++call) {
        const std::string& id = ids[random() % ids.size()];
        switch (random() % 6) {
          // Starts get two of the six numbers, which keeps runs coming while the other calls end
          // them.
          case 0:
          case 1:
            (void)app->StartProxy(id);
            break;
          case 2:
            (void)app->StopProxy(id);
            break;
          // The edit keeps the listed server address, so the unreachable configuration stays
          // unreachable and goes on failing.
          case 3:
            (void)app->UpdateConfig(id, tcpFields("edited", listed(id).ServerAddr, tunnelPort));
            break;
          case 4:
            (void)app->SetAutoStart(id, call % 2 == 0);
            break;
          // The added record is deleted by the same thread and its id never enters ids, so the
          // count is back at three at the end.
          case 5: {
            Result<std::string> added = app->AddConfig({.Name = "x"});
            if (added) (void)app->DeleteConfig(*added);
            break;
          }
        }
        for (const ProxyConfig& config : app->ListConfigs()) {
          // Even a list taken in the middle of other threads' changes must show one of these two
          // states.
          EXPECT_TRUE(config.Status == "running" || config.Status == "stopped");
        }
      }
    });
  }
  // Closes control connections over and over, so that runs also end on their own while the callers
  // start, stop and edit them.
  std::thread breaker([&] {
    while (!done) {
      relay.CloseControl();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& caller : callers) caller.join();
  // Set after the callers are joined, so the breaker works for as long as they do; setting it
  // earlier would leave the last calls undisturbed.
  done = true;
  breaker.join();

  EXPECT_EQ(app->ListConfigs().size(), 3u);
  // Succeeds whether or not the id has a run at this point.
  for (const std::string& id : ids) EXPECT_TRUE(app->StopProxy(id).has_value());
  app.reset();  // ends with every run task joined
  // The random calls may have left auto-start flags set, so this App may start runs again;
  // TearDown ends them.
  startApp();
  EXPECT_EQ(app->ListConfigs().size(), 3u) << "the last save left a whole file";
}

}  // namespace
}  // namespace dovetun
