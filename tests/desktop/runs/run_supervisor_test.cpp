/*
 * Runs RunSupervisor objects against a test relay and checks them from three sides: the
 * registrations the relay receives, the state that View gives, and the events recorded as text
 * lines. Starts return before their outcome is known, so the tests poll or wait on the relay
 * before they check it. Supervisors that share the fixture's claims folder compete for a
 * configuration by its id.
 */
#include "desktop/runs/run_supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/live/process_stamp.h"
#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"

namespace dovetun {
namespace {

namespace fs = std::filesystem;
using testing::kWait;

// Polls condition every 10 ms for up to 5 s; returns whether it became true.
bool waitUntil(const std::function<bool()>& condition) {
  // The condition is tried before the clock is looked at, so one that already holds succeeds
  // without a sleep.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Records every event as a line: "<event> <id>[ <detail>]".
class RecordedEvents final : public RunEvents {
 public:
  void Starting(const std::string& id, int tryNumber) override {
    add("starting " + id + " " + std::to_string(tryNumber));
  }
  void Elsewhere(const std::string& id, std::int64_t pid) override {
    add("elsewhere " + id + " " + std::to_string(pid));
  }
  void Dropped(const std::string& id, const Error& error) override {
    add("dropped " + id + " " + error.Text());
  }
  // The time point is left out of the line, which keeps the recorded text the same from run to
  // run.
  void Waiting(const std::string& id, const Error& error, WaitClock::TimePoint) override {
    add("waiting " + id + " " + error.Text());
  }
  void Back(const std::string& id) override { add("back " + id); }
  void Failed(const std::string& id, const Error& error, bool registered) override {
    add("failed " + id + " " + error.Text() + (registered ? " (registered)" : ""));
  }

  // Returns a copy taken under the lock, so a test can index or loop over it while further events
  // are being added.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class RunSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "run-supervisor-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so pattern must be a writable string
    // and afterwards holds the folder's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    claims = pattern;
  }
  void TearDown() override { fs::remove_all(claims); }

  ClientFields fieldsFor(const std::string& subdomain) {
    return {.serverAddr = relay.ControlAddress(),
            .tunnelAddr = std::to_string(relay.TunnelPort()),
            .localAddr = "127.0.0.1:1",
            .subdomain = subdomain,
            .proto = "tcp",
            .proxyPort = "",
            .auth = ""};
  }

  // An id without a view counts as not there yet, so this cannot be used to wait for a run to
  // disappear.
  bool viewBecomes(RunSupervisor& supervisor, const std::string& id, RunState state) {
    return waitUntil([&] {
      std::optional<RunView> view = supervisor.View(id);
      return view && view->state == state;
    });
  }

  fs::path claims;
  testing::RelayServer relay;
};

// Two supervisors over one claims folder, as two copies of the program: the second auto start of
// a configuration waits, names the holder, and runs once the first has stopped; a manual start
// does not wait.
TEST_F(RunSupervisorTest, AClaimedConfigurationWaitsForItsHolderUnlessStartedByHand) {
  // Declared before the supervisors, and so destroyed after them: they are handed references to
  // these recorders.
  RecordedEvents firstEvents, secondEvents;
  RunSupervisor first({}, {.claims = claims}, firstEvents);
  RunSupervisor second({}, {.claims = claims}, secondEvents);

  ASSERT_TRUE(first.Start("a", fieldsFor("a"), false, StartKind::kAuto).has_value());
  // Waiting for this registration settles who came first; without it the second supervisor could
  // take the claim.
  ASSERT_EQ(relay.WaitRegistration(kWait), "|a|tcp|");
  ASSERT_TRUE(second.Start("a", fieldsFor("a"), false, StartKind::kAuto).has_value());
  EXPECT_TRUE(viewBecomes(second, "a", RunState::kElsewhere));
  // A stretch without any registration shows that the second is held back, not just slow.
  EXPECT_EQ(relay.WaitRegistration(std::chrono::milliseconds(300)), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !secondEvents.Lines().empty(); }));
  // Both supervisors live in this process, so the holder's pid is the test's own.
  EXPECT_EQ(secondEvents.Lines()[0], "elsewhere a " + std::to_string(CurrentProcessId()));

  EXPECT_TRUE(first.Stop("a"));
  EXPECT_EQ(relay.WaitRegistration(kWait), "|a|tcp|") << "the second takes over";
  EXPECT_TRUE(viewBecomes(second, "a", RunState::kRunning));

  // The second is running by now, so this start meets a configuration that is already taken.
  ASSERT_TRUE(first.Start("a", fieldsFor("a"), false, StartKind::kManual).has_value());
  EXPECT_EQ(relay.WaitRegistration(kWait), "|a|tcp|") << "a start by hand runs anyway";
  EXPECT_TRUE(first.StopAll(kWait));
  EXPECT_TRUE(second.StopAll(kWait));
  for (const std::string& line : firstEvents.Lines()) EXPECT_FALSE(line.starts_with("failed"));
}

// A run that fails before it registered is reported once, as not registered, and is gone.
TEST_F(RunSupervisorTest, AFailedRunIsReportedOnceAndGone) {
  RecordedEvents events;
  RunSupervisor supervisor({}, {}, events);
  ClientFields fields = fieldsFor("a");
  // Start still succeeds with this address; the dial error arrives later as an event.
  fields.serverAddr = "no port here";
  ASSERT_TRUE(supervisor.Start("a", fields, false, StartKind::kManual).has_value());
  ASSERT_TRUE(waitUntil([&] { return events.Lines().size() == 2; }));
  EXPECT_EQ(events.Lines()[0], "starting a 0");
  EXPECT_TRUE(events.Lines()[1].starts_with("failed a dial tcp no port here: "))
      << events.Lines()[1];
  EXPECT_FALSE(events.Lines()[1].ends_with("(registered)"));
  // Checked without polling: the run must already be gone from the supervisor when its failure is
  // reported.
  EXPECT_FALSE(supervisor.View("a").has_value());
  // The id is free again after the failure, so the same configuration can be started anew.
  EXPECT_EQ(supervisor.Start("a", fields, false, StartKind::kManual).has_value(), true);
  EXPECT_TRUE(supervisor.StopAll(kWait));
}

}  // namespace
}  // namespace dovetun
