// What a run of the flagged configurations starts, stops and restarts when the file changes.
#include "desktop/headless/run_reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovetun {
namespace {

ProxyConfig config(const std::string& id, bool flagged,
                   const std::string& server = "1.2.3.4:7000") {
  return {.ID = id,
          .Name = "n" + id,
          .ServerAddr = server,
          .TunnelAddr = "7001",
          .LocalAddr = "127.0.0.1:80",
          .Subdomain = "s" + id,
          .Proto = "tcp",
          .AutoStart = flagged};
}

std::vector<std::string> ids(const std::vector<ProxyConfig>& configs) {
  std::vector<std::string> result;
  for (const ProxyConfig& c : configs) result.push_back(c.ID);
  return result;
}

TEST(RunReconcileTest, StartsStopsAndRestartsByTheFileAsItIsNow) {
  ProxyConfig statusOnly = config("a", true);
  statusOnly.Status = kStatusRunning;
  statusOnly.ErrorMsg = "an old error";
  ProxyConfig newKey = config("a", true);
  newKey.Auth = "k";
  ProxyConfig reconnecting = config("a", true);
  reconnecting.Reconnect = true;
  struct Case {
    const char* what;
    std::vector<ProxyConfig> running;
    std::vector<ProxyConfig> file;
    std::vector<std::string> starts, stops, restarts;
  };
  const Case cases[] = {
      {"nothing runs yet", {}, {config("a", true), config("b", false)}, {"a"}, {}, {}},
      {"the same file", {config("a", true)}, {config("a", true)}, {}, {}, {}},
      {"flagged", {config("a", true)}, {config("a", true), config("b", true)}, {"b"}, {}, {}},
      {"unflagged", {config("a", true)}, {config("a", false)}, {}, {"a"}, {}},
      {"deleted", {config("a", true), config("b", true)}, {config("b", true)}, {}, {"a"}, {}},
      {"an empty file", {config("a", true)}, {}, {}, {"a"}, {}},
      {"edited", {config("a", true)}, {config("a", true, "5.6.7.8:7000")}, {}, {}, {"a"}},
      {"a new key", {config("a", true)}, {newKey}, {}, {}, {"a"}},
      {"reconnect on", {config("a", true)}, {reconnecting}, {}, {}, {"a"}},
      {"the window's status", {config("a", true)}, {statusOnly}, {}, {}, {}},
      {"a copied record", {}, {config("a", true), config("a", true, "9.9.9.9:1")}, {"a"}, {}, {}},
      {"all at once",
       {config("a", true), config("b", true), config("c", true)},
       {config("d", true), config("c", true, "5.6.7.8:7000"), config("b", false)},
       {"d"},
       {"a", "b"},
       {"c"}},
  };
  for (const Case& c : cases) {
    RunChanges changes = ReconcileRuns(c.running, c.file);
    EXPECT_EQ(ids(changes.starts), c.starts) << c.what;
    EXPECT_EQ(ids(changes.stops), c.stops) << c.what;
    EXPECT_EQ(ids(changes.restarts), c.restarts) << c.what;
  }
  EXPECT_EQ(ReconcileRuns({config("a", true)}, {config("a", true, "5.6.7.8:7000")})
                .restarts.front()
                .ServerAddr,
            "5.6.7.8:7000");
}

}  // namespace
}  // namespace dovetun
