/*
 * Checks how configurations travel as JSON text: what an export writes, what an import plans to
 * add or refuse, and what a duplicate keeps. The cases share one fully filled record, and the
 * import naming case feeds the exporter's own text back into the planner. An import fails as a
 * whole when the text is no usable list, while a bad record inside a good list is refused alone.
 */
#include "desktop/store/config_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/store/config_json.h"

namespace dovetun {
namespace {

// Both key forms, the run status and the error are filled in, so a field that should be dropped
// would show. Each call returns an equal record, which gives the import cases their clashing IDs
// and names.
ProxyConfig storedConfig() {
  return {.ID = "0123456789abcdef",
          .Name = "web",
          .ServerAddr = "1.2.3.4:7000",
          .TunnelAddr = "7001",
          .LocalAddr = "127.0.0.1:8080",
          .Subdomain = "myapp",
          .Proto = "tcp",
          .ProxyPort = "18080",
          .Auth = "plain-secret",
          .AutoStart = true,
          .Reconnect = true,
          .Status = "running",
          .ErrorMsg = "server rejected registration",
          .ProtectedAuth = "sealed-form-of-the-secret"};
}

TEST(ConfigTransferTest, ExportHoldsNoKeyAndNoRunState) {
  std::string text = ExportConfigs({storedConfig()});
  EXPECT_EQ(text.find("plain-secret"), std::string::npos);
  EXPECT_EQ(text.find("sealed-form-of-the-secret"), std::string::npos);
  // The whole text is compared, so an added member fails too. "auth" stays as an empty member,
  // while status and error are left out.
  EXPECT_EQ(text, R"([
  {
    "id": "0123456789abcdef",
    "name": "web",
    "server_addr": "1.2.3.4:7000",
    "tunnel_addr": "7001",
    "local_addr": "127.0.0.1:8080",
    "subdomain": "myapp",
    "proto": "tcp",
    "proxy_port": "18080",
    "auth": "",
    "auto_start": true,
    "reconnect": true
  }
])");
}

TEST(ConfigTransferTest, ImportGivesNewIdsAndNamesWhereTaken) {
  ProxyConfig other = storedConfig();
  other.ID = "1111111111111111";
  other.Name = "ssh";
  // The same record stands first and third: "web" is taken by the existing one, so the first
  // becomes "web (2)", and the third must avoid that name too.
  std::string text = ExportConfigs({storedConfig(), other, storedConfig()});
  std::vector<ProxyConfig> existing = {storedConfig()};

  auto plan = PlanImport(text, existing, ImportedAutoStart::kOff);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->added.size(), 3u);
  EXPECT_TRUE(plan->refused.empty());
  EXPECT_NE(plan->added[0].ID, existing[0].ID);
  EXPECT_EQ(plan->added[0].Name, "web (2)");
  EXPECT_EQ(plan->added[1].ID, "1111111111111111");
  EXPECT_EQ(plan->added[1].Name, "ssh");
  EXPECT_NE(plan->added[2].ID, plan->added[0].ID);
  EXPECT_EQ(plan->added[2].Name, "web (3)");
  for (const ProxyConfig& config : plan->added) {
    EXPECT_EQ(config.Status, kStatusStopped);
    EXPECT_FALSE(config.AutoStart);
    EXPECT_TRUE(config.Reconnect);
    EXPECT_EQ(config.ServerAddr, "1.2.3.4:7000");
    EXPECT_TRUE(config.Auth.empty() && config.ProtectedAuth.empty());
  }
  auto kept = PlanImport(text, {}, ImportedAutoStart::kAsInFile);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->added[0].AutoStart);
}

TEST(ConfigTransferTest, ImportRefusesBadRecordsOneByOne) {
  const std::string kText = R"([
    {"id": "0123456789abcdef", "name": "good"},
    {"name": 5},
    "a string",
    {"name": "bell\u0007"},
    {"name": "c1\u0085"},
    {"name": ""},
    {"id": "../../etc/passwd", "name": "odd id", "auth": "carried key"},
    {"name": ")" + std::string(300, 'n') +
                            R"("}
  ])";
  auto plan = PlanImport(kText, {}, ImportedAutoStart::kOff);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->added.size(), 2u);
  EXPECT_EQ(plan->added[0].ID, "0123456789abcdef");
  EXPECT_EQ(plan->added[1].Name, "odd id");
  EXPECT_EQ(plan->added[1].ID.size(), 16u);
  // The refused id is itself 16 characters long, so its length proves nothing; its leading dot
  // would give position 0 here.
  EXPECT_NE(plan->added[1].ID.find_first_not_of("0123456789abcdef"), 0u);
  EXPECT_TRUE(plan->added[1].Auth.empty());

  struct Row {
    std::size_t number;
    std::string_view reason;
  };
  // Numbers are places in the list counted from 1, accepted records included: 1 and 7 are missing
  // because they were added.
  const Row expected[] = {
      {2, "member \"name\": expected a string, found a number"},
      {3, "expected an object, found a string"},
      {4, "member \"name\" holds a control character"},
      {5, "member \"name\" holds a control character"},
      {6, "it has no name"},
      {8, "name longer than 256 characters"},
  };
  ASSERT_EQ(plan->refused.size(), std::size(expected));
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    EXPECT_EQ(plan->refused[index].number, expected[index].number);
    EXPECT_EQ(plan->refused[index].reason, expected[index].reason);
  }
}

TEST(ConfigTransferTest, ImportRefusesWhatIsNoListWhole) {
  std::string many = "[";
  // The bound is inclusive, giving one record more than the limit: 1001 for 1000.
  for (std::size_t index = 0; index <= kMaxImportedRecords; ++index) {
    many += index == 0 ? "{\"name\":\"n\"}" : ",{\"name\":\"n\"}";
  }
  many += "]";
  struct Row {
    std::string text;
    std::string_view error;
  };
  // Lines and columns count from 1. The last row is a valid empty list, only two bytes past 64 MiB
  // because of its brackets.
  const Row rows[] = {
      {"{\"name\": \"web\"}",
       "expected a list of configurations at line 1, column 1, found an object"},
      {"\n  null", "expected a list of configurations at line 2, column 3, found null"},
      {"", "syntax error at line 1, column 1"},
      {"[{\"name\": \"web\"},\n {\"name\": ]", "syntax error at line 2, column 11"},
      {many, "the file holds 1001 configurations; an import takes at most 1000"},
      {"[" + std::string(64 * 1024 * 1024, ' ') + "]", "the text is larger than 64 MiB"},
  };
  for (const Row& row : rows) {
    auto plan = PlanImport(row.text, {}, ImportedAutoStart::kOff);
    // Only the first 40 characters are shown, as a row can exceed 64 MiB.
    ASSERT_FALSE(plan) << row.text.substr(0, 40);
    EXPECT_EQ(plan.error().Text(), row.error);
  }
}

TEST(ConfigTransferTest, DuplicateKeepsTheSealedKeyAndStops) {
  // Unlike an export, a duplicate carries the key in both forms, but auto start is switched off
  // although the source has it on.
  ProxyConfig copy = DuplicateOf(storedConfig(), "web copy");
  EXPECT_NE(copy.ID, storedConfig().ID);
  EXPECT_EQ(copy.Name, "web copy");
  EXPECT_EQ(copy.ProtectedAuth, "sealed-form-of-the-secret");
  EXPECT_EQ(copy.Auth, "plain-secret");
  EXPECT_EQ(copy.Status, kStatusStopped);
  EXPECT_TRUE(copy.ErrorMsg.empty());
  EXPECT_FALSE(copy.AutoStart);
  EXPECT_EQ(copy.Subdomain, "myapp");
}

}  // namespace
}  // namespace dovetun
