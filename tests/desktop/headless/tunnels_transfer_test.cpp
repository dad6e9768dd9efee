// dovetun-tunnels' export, import and copy, run as the program on two profiles of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/store/config_manager.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// Runs the export, import and copy commands as child processes on two temporary home folders, then
// checks the exit status, the output and the JSON configuration file left behind. Each test starts
// with both folders empty and fills them through the add command. Configurations pass from the
// first profile to the second only as exported text, saved to a file or piped to standard input.
// Every command is waited for before the file is read, so the checks see its finished result.
class TunnelsTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fs::path* home : {&first, &second}) {
      // mkdtemp writes the generated name over the X's in this buffer, so it needs a writable
      // string, and the member is set only once the folder exists.
      std::string pattern = (fs::temp_directory_path() / "tunnels-transfer-XXXXXX").string();
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      *home = pattern;
    }
  }
  void TearDown() override {
    fs::remove_all(first);
    fs::remove_all(second);
  }

  static fs::path configPath(const fs::path& home) {
    return home / "config" / "dovetun-client" / "config.json";
  }
  // Reads the file anew on each call, so a kept result is a snapshot from before later commands;
  // text that is not valid JSON throws.
  static nlohmann::json file(const fs::path& home) {
    return nlohmann::json::parse(ReadFile(configPath(home)));
  }
  // Feeds the key through standard input and takes the id from the first line of output. The
  // status check is EXPECT because ASSERT cannot be used in a function that returns a value.
  static std::string add(const fs::path& home, const std::string& name, const std::string& key) {
    TunnelsProgram::Ended added =
        RunToEnd(home,
                 {"add", "--name", name, "--server-addr", "1.2.3.4:7000", "--local-addr",
                  "127.0.0.1:8080", "--subdomain", name, "--auto-start", "--auth"},
                 key + "\n");
    EXPECT_EQ(added.status, 0) << added.err;
    return added.out.substr(0, added.out.find('\n'));
  }

  fs::path first, second;
};

TEST_F(TunnelsTransferTest, ExportThenImportOnASecondProfile) {
  std::string webId = add(first, "web", "the-web-key");
  add(first, "ssh", "the-ssh-key");
  std::string sealedKey = file(first)[0]["auth"];
  // An empty string is found in any text, so the search below would fail for the wrong reason if
  // no sealed key were stored.
  ASSERT_FALSE(sealedKey.empty());

  TunnelsProgram::Ended exported = RunToEnd(first, {"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  for (const std::string& secret :
       {std::string("the-web-key"), std::string("the-ssh-key"), sealedKey}) {
    EXPECT_EQ(exported.out.find(secret), std::string::npos) << secret;
  }
  nlohmann::json records = nlohmann::json::parse(exported.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["auth"], "");
  EXPECT_FALSE(records[0].contains("status"));

  // The second profile already has a record of the same id and name.
  add(second, "web", "own-key");
  nlohmann::json held = file(second);
  // With the id overwritten, this record clashes with the exported one in both id and name.
  held[0]["id"] = webId;
  std::ofstream(configPath(second)) << held.dump(2);
  std::ofstream(second / "export.json") << exported.out;

  TunnelsProgram::Ended imported = RunToEnd(second, {"import", (second / "export.json").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  nlohmann::json after = file(second);
  // One held record plus two imported: index 0 is the profile's own, 1 the renamed clash, 2 the
  // one that keeps its id.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1]["name"], "web (2)");
  EXPECT_NE(after[1]["id"], webId);
  EXPECT_EQ(after[2]["name"], "ssh");
  EXPECT_EQ(after[2]["id"], records[1]["id"]);
  // Both were added with --auto-start, so false here shows that a plain import clears the flag.
  for (std::size_t index : {1u, 2u}) {
    EXPECT_EQ(after[index]["auth"], "");
    EXPECT_EQ(after[index]["auto_start"], false);
    EXPECT_EQ(after[index]["status"], "stopped");
    EXPECT_EQ(after[index]["server_addr"], "1.2.3.4:7000");
  }
  EXPECT_NE(imported.out.find("added " + after[1]["id"].get<std::string>() + " web (2)\n"),
            std::string::npos)
      << imported.out;

  // From standard input, the flag kept on request.
  TunnelsProgram::Ended piped =
      RunToEnd(second, {"import", "--keep-auto-connect", "-"}, exported.out);
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Three records were there before, so index 3 is the first from this second import.
  EXPECT_EQ(file(second)[3]["auto_start"], true);
}

TEST_F(TunnelsTransferTest, AHostileImportAddsNothingHalfWay) {
  add(second, "web", "own-key");
  std::string before = ReadFile(configPath(second));
  std::string many = "[";
  for (int index = 0; index < 10000; ++index)
    many += index ? ",{\"name\":\"x\"}" : "{\"name\":\"x\"}";
  many += "]";
  // One byte more than 64 MiB, all spaces after the opening bracket.
  std::string huge(64 * 1024 * 1024 + 1, ' ');
  huge.front() = '[';
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"{\"name\": \"web\"}",
       "expected a list of configurations at line 1, column 1, found an object"},
      {"[{\"name\": \"a\"},\n{\"name\" \"b\"}]", "syntax error at line 2, column 11"},
      {many, "the file holds 10000 configurations; an import takes at most 1000"},
      {huge, "larger than"},
  };
  for (const Row& row : rows) {
    std::ofstream(second / "hostile.json", std::ios::binary) << row.text;
    TunnelsProgram::Ended imported =
        RunToEnd(second, {"import", (second / "hostile.json").string()});
    EXPECT_EQ(imported.status, 1);
    EXPECT_NE(imported.err.find(row.error), std::string::npos) << imported.err;
    // Compares bytes, so even rewriting the same records in another layout would fail.
    EXPECT_EQ(ReadFile(configPath(second)), before);
  }

  // Records refused one by one: the others are added, and the exit status tells.
  TunnelsProgram::Ended mixed = RunToEnd(
      second, {"import", "-"}, R"([{"name": "ok"}, {"name": "bell\u0007"}, {"name": ["x"]}])");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(
      mixed.out.find("refused record 2 (bell\\x07): member \"name\" holds a control character"),
      std::string::npos)
      << mixed.out;
  EXPECT_NE(mixed.out.find("refused record 3: member \"name\": expected a string, found an array"),
            std::string::npos)
      << mixed.out;
  EXPECT_NE(mixed.err.find("2 of 3 configurations were refused"), std::string::npos);
  // The profile's own record and "ok", the only one of the three accepted.
  ASSERT_EQ(file(second).size(), 2u);
  EXPECT_EQ(file(second)[1]["name"], "ok");
}

TEST_F(TunnelsTransferTest, CopyKeepsTheSealedKey) {
  std::string id = add(first, "web", "the-web-key");
  TunnelsProgram::Ended copied = RunToEnd(first, {"copy", "web", "web two"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  nlohmann::json records = file(first);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["id"], copied.out.substr(0, copied.out.find('\n')));
  EXPECT_NE(records[1]["id"], id);
  EXPECT_EQ(records[1]["name"], "web two");
  EXPECT_EQ(records[1]["auth"], records[0]["auth"]);
  EXPECT_EQ(records[1]["auto_start"], false);

  // TunnelsProgram sets these only for its child, while ConfigManager runs in the test process and
  // needs the first profile's folders to open the sealed key.
  setenv("XDG_CONFIG_HOME", (first / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (first / "data").c_str(), 1);
  ConfigManager store(configPath(first).string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Configs[1].Auth, "the-web-key");

  // The first copy already took the name "web two"; the next line names a source that does not
  // exist.
  EXPECT_EQ(RunToEnd(first, {"copy", "web", "web two"}).status, 2);
  EXPECT_EQ(RunToEnd(first, {"copy", "nothing", "other"}).status, 2);
}

}  // namespace
}  // namespace dovetun::testing
