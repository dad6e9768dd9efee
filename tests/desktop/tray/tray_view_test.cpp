/*
 * Checks DescribeRuns, which turns the configurations, the live runs and this program's process id
 * into what the tray shows. One table goes through the state and label of a single entry, the
 * other through the tooltip's counts and the icon for whole lists. Labels and tooltips are
 * compared as exact text, so a change of wording must be made here too.
 */
#include "desktop/tray/tray_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovetun {
namespace {

// Only has to differ from the 7 that stands for another copy's process in the rows below.
constexpr std::int64_t kOwnPid = 100;

// With the status stopped, a non-empty error is what makes a record count as failed.
ProxyConfig record(std::string id, std::string name, std::string status, std::string error = "") {
  return {.ID = std::move(id),
          .Name = std::move(name),
          .Status = std::move(status),
          .ErrorMsg = std::move(error)};
}

LiveRuns liveIn(const std::string& id, std::int64_t pid) {
  LiveRuns live;
  live[id].pid = pid;
  return live;
}

TEST(TrayViewTest, EachConfigurationShowsItsState) {
  struct Row {
    const char* name;
    ProxyConfig config;
    LiveRuns live;
    TrayRunState state;
    const char* label;
  };
  // Two rules of precedence show here: a live run under another process wins even over an error,
  // so stopped with EOF and pid 7 gives kElsewhere, while a live run under our own pid leaves a
  // stopped record stopped. An empty name falls back to the id.
  const Row rows[] = {
      {"stopped", record("a", "web", "stopped"), {}, TrayRunState::kStopped, "web — 已停止"},
      {"running", record("a", "web", "running"), liveIn("a", kOwnPid), TrayRunState::kRunning,
       "web — 运行中"},
      {"waiting", record("a", "web", "waiting"), {}, TrayRunState::kWaiting, "web — 等待网络"},
      {"reconnecting",
       record("a", "web", "reconnecting"),
       {},
       TrayRunState::kReconnecting,
       "web — 重连中"},
      {"failed", record("a", "web", "stopped", "EOF"), {}, TrayRunState::kFailed, "web — 错误"},
      {"another copy runs it", record("a", "web", "stopped"), liveIn("a", 7),
       TrayRunState::kElsewhere, "web — 在其他程序运行"},
      {"another copy runs one that failed here", record("a", "web", "stopped", "EOF"),
       liveIn("a", 7), TrayRunState::kElsewhere, "web — 在其他程序运行"},
      {"this copy's own live run while stopped", record("a", "web", "stopped"),
       liveIn("a", kOwnPid), TrayRunState::kStopped, "web — 已停止"},
      {"no name", record("a", "", "stopped"), {}, TrayRunState::kStopped, "a — 已停止"},
  };
  for (const Row& row : rows) {
    TrayView view = DescribeRuns({row.config}, row.live, kOwnPid);
    ASSERT_EQ(view.entries.size(), 1u) << row.name;
    EXPECT_EQ(view.entries[0].id, "a") << row.name;
    EXPECT_EQ(view.entries[0].state, row.state) << row.name;
    EXPECT_EQ(view.entries[0].label, row.label) << row.name;
  }
}

TEST(TrayViewTest, TheTooltipCountsAndTheIconMarksTrouble) {
  struct Row {
    const char* name;
    std::vector<ProxyConfig> configs;
    std::string tooltip;
    TrayIcon icon;
  };
  // A reconnecting tunnel is counted apart from the running ones, so the last row has 0 running.
  // The parts for reconnecting and failed appear only when their count is above zero.
  const Row rows[] = {
      {"nothing", {}, "Dovetun Client\n0 个隧道运行中", TrayIcon::kPlain},
      {"two running, one stopped",
       {record("a", "a", "running"), record("b", "b", "stopped"), record("c", "c", "running")},
       "Dovetun Client\n2 个隧道运行中",
       TrayIcon::kPlain},
      {"a failed one",
       {record("a", "a", "running"), record("b", "b", "stopped", "EOF")},
       "Dovetun Client\n1 个隧道运行中，1 个出错",
       TrayIcon::kAttention},
      {"a reconnecting one and a failed one",
       {record("a", "a", "reconnecting"), record("b", "b", "stopped", "EOF")},
       "Dovetun Client\n0 个隧道运行中，1 个重连中，1 个出错",
       TrayIcon::kAttention},
  };
  for (const Row& row : rows) {
    TrayView view = DescribeRuns(row.configs, {}, kOwnPid);
    EXPECT_EQ(view.tooltip, row.tooltip) << row.name;
    EXPECT_EQ(view.icon, row.icon) << row.name;
    EXPECT_EQ(view.entries.size(), row.configs.size()) << row.name;
  }
}

}  // namespace
}  // namespace dovetun
