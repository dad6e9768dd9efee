/*
 * Exercises the list of proxy records and its JSON file: loading, saving, lookups by id, protected
 * keys, and the copies kept of files that fail to load. Most tests write raw text or save through
 * one store, then look at the file or load it into a second store to see what reached the disk.
 * Plain edits stay in memory until Save, while ChangeConfig and ChangeFound make a change and save
 * it in one call. A store remembers a failed Load until its next Save, which puts the broken
 * content aside before replacing the file.
 */
#include "desktop/store/config_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "common/log.h"
#include "desktop/store/key_protection.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A store in a fresh folder, with the key store's data folder beside it.
class ConfigManagerTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.Path() / "config.json"; }

  testing::TempFolder folder;
  // Members are built in the order they are declared, so the folder has to come before this one,
  // which reads its path.
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", (folder.Path() / "data").string()};
  // Keys go to the key file, never to a keyring of the user running the tests.
  testing::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Without a bus address, D-Bus clients can still find the session bus through its socket in the
  // runtime folder, so this variable is cleared as well.
  testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// The name "n" marks an untouched record: later tests compare against it to see whether a change
// got through. The key is passed in plain form, and an empty one means no key.
ProxyConfig record(std::string id, std::string auth = "") {
  ProxyConfig config = testing::StoppedRecord(std::move(id));
  config.Name = "n";
  config.Auth = std::move(auth);
  return config;
}

TEST_F(ConfigManagerTest, LoadReportsAndKeepsByCase) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // std::nullopt: no file
    bool fails;
    // Checked for failed loads too. A member of the wrong type, as in the "mismatch" row, is
    // reported but both records stay, whereas text that does not parse leaves the list empty.
    std::size_t records;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, 0},
      {"empty file", "", true, 0},
      {"cut off", R"([{"id":"a","name":)", true, 0},
      {"text after the value", R"([{"id":"a"}] [])", true, 0},
      {"byte-order mark", "\xEF\xBB\xBF[]", true, 0},
      {"null", "null\n", false, 0},
      {"mismatch", R"([{"id":"a","auto_start":"true"},{"id":"b"}])", true, 2},
      {"records", R"([{"id":"a"},{"id":"b"},{"id":"c"}])", false, 3},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(file());
    if (testCase.content) WriteFile(file(), *testCase.content);
    ConfigManager store(file().string());
    auto loaded = store.Load();
    EXPECT_EQ(!loaded, testCase.fails);
    EXPECT_EQ(store.Configs.size(), testCase.records);
  }

  // A missing folder counts as a missing file: the load succeeds, as on a first start.
  ConfigManager missingFolder((folder.Path() / "absent" / "config.json").string());
  EXPECT_TRUE(missingFolder.Load());

  std::filesystem::remove(file());
  // Linux lets a folder be opened for reading and fails only at the read itself, so this case
  // reaches the read error and not the "no file" path.
  std::filesystem::create_directory(file());
  ConfigManager isFolder(file().string());
  auto loaded = isFolder.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "read " + file().string() + ": Is a directory");
}

TEST_F(ConfigManagerTest, SavesWhatLoadReadsBack) {
  ConfigManager store(file().string());
  // An empty list is written as an empty array, so a file exists after the first save even with no
  // records.
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(ReadFile(file()), "[]");

  store.AddConfig(record("a", "key-a"));
  store.AddConfig(record("b"));
  store.UpdateConfigError("a", "server rejected registration");
  ASSERT_TRUE(store.Save());
  std::string text = ReadFile(file());
  EXPECT_EQ(text.find("key-a"), std::string::npos) << "the key is in the clear";

  ConfigManager again(file().string());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Configs, store.Configs);

  // An empty message means no error, and its member then leaves the file altogether instead of
  // being written as an empty text.
  again.UpdateConfigError("a", "");
  again.DeleteConfig("b");
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadFile(file()).find("error_msg"), std::string::npos);
  again.DeleteConfig("a");
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadFile(file()), "[]");
}

// Load accepts a key that is not in a protected form as the key itself. The save writes it
// protected, and the second store shows that this form still opens to the same key.
TEST_F(ConfigManagerTest, PlainKeyInTheFileIsProtectedAtTheNextSave) {
  WriteFile(file(), R"([{"id":"a","auth":"hand-written"}])");
  ConfigManager store(file().string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Configs.at(0).Auth, "hand-written");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(ReadFile(file()).find("hand-written"), std::string::npos);

  ConfigManager again(file().string());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Configs.at(0).Auth, "hand-written");
}

// Record "a" holds a key protected under a lost master key, "b" a plain key and "c" another
// system's form. Load succeeds all the same: the failure comes out of UsableAuth for the record
// concerned, so one unreadable key does not take the rest of the list away.
TEST_F(ConfigManagerTest, UnreadableKeyIsKeptAndReportedAtUse) {
  auto stranger = ProtectKey("their-key");
  ASSERT_TRUE(stranger) << stranger.error().Text();
  // Another account's master key: this one never had it.
  std::filesystem::remove_all(folder.Path() / "data");
  // Removing the folder takes away only what is on disk. The master key this process has already
  // used must go too, or it would still open the stranger's text.
  ForgetMasterKeys();
  const std::string windowsForm = "dovetun-dpapi:v1:AQAAANCMnd8BFdERjHoAwE";
  WriteFile(file(), R"([{"id":"a","auth":")" + *stranger + R"("},{"id":"b","auth":"mine"},)" +
                        R"({"id":"c","auth":")" + windowsForm + R"("}])");

  ConfigManager store(file().string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Configs[0].Auth, "");
  // The unreadable text is held apart from the empty Auth, which lets the save below write it back
  // unchanged for the account that can open it.
  EXPECT_EQ(store.Configs[0].ProtectedAuth, *stranger);
  auto usable = UsableAuth(store.Configs[0]);
  ASSERT_FALSE(usable);
  EXPECT_TRUE(usable.error().Text().starts_with("auth key cannot be decrypted: "))
      << usable.error().Text();
  EXPECT_EQ(UsableAuth(store.Configs[1]).value_or(""), "mine");
  EXPECT_EQ(store.Configs[2].ProtectedAuth, windowsForm) << "another system's form is no plain key";

  ASSERT_TRUE(store.Save());
  EXPECT_NE(ReadFile(file()).find(*stranger), std::string::npos);
  EXPECT_NE(ReadFile(file()).find(windowsForm), std::string::npos);

  // Keeping the key through an edit that left it empty; dropping it for a new one.
  store.UpdateConfig("a", {.Name = "n", .Proto = "tcp"});
  EXPECT_EQ(store.Configs[0].ProtectedAuth, *stranger);
  store.UpdateConfig("a", {.Name = "n", .Proto = "tcp", .Auth = "new-key"});
  EXPECT_EQ(store.Configs[0].ProtectedAuth, "");
  EXPECT_EQ(UsableAuth(store.Configs[0]).value_or(""), "new-key");
}

TEST_F(ConfigManagerTest, FirstSaveAfterAFailedLoadKeepsTheFile) {
  std::vector<std::string> lines;
  // Log lines are collected from before the load until after the first save, so the check for
  // exactly one line covers both steps.
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string broken = R"([{"id":"a","name": "cut off)";
  WriteFile(file(), broken);
  ConfigManager store(file().string());
  ASSERT_FALSE(store.Load());
  store.AddConfig(record("new"));
  ASSERT_TRUE(store.Save());
  SetLogSink(nullptr);

  EXPECT_EQ(ReadFile(file().string() + ".bad"), broken);
  EXPECT_NE(ReadFile(file()).find("\"new\""), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(file().string() + ".bad"), std::string::npos) << lines[0];

  // Only the first save keeps a copy.
  std::filesystem::remove(file().string() + ".bad");
  ASSERT_TRUE(store.Save());
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad"));

  // A successful load keeps nothing.
  ConfigManager good(file().string());
  ASSERT_TRUE(good.Load());
  ASSERT_TRUE(good.Save());
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad"));
}

// Until the save that keeps it, a failed load tells its error and where the copy will be.
TEST_F(ConfigManagerTest, AFailedLoadTellsItsErrorAndWhereTheNextSaveKeepsTheFile) {
  WriteFile(file(), "[]");
  ConfigManager good(file().string());
  ASSERT_TRUE(good.Load());
  EXPECT_FALSE(good.PendingLoadFailure());

  // The stray x sits on the second line of the text, so the error is right only if the parser's
  // position is turned into a line number.
  WriteFile(file(), "[\n  {\"id\": x}\n]");
  // The plain name is taken by different content, so the copy has to go to the next one, ".bad.2".
  WriteFile(file().string() + ".bad", "an older copy");
  ConfigManager store(file().string());
  Result<> loaded = store.Load();
  ASSERT_FALSE(loaded);
  std::optional<ConfigManager::LoadFailure> failure = store.PendingLoadFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, loaded.error().Text());
  EXPECT_NE(failure->error.find("line 2, column"), std::string::npos) << failure->error;
  EXPECT_EQ(failure->copyPath, file().string() + ".bad.2");

  ASSERT_TRUE(store.Save());
  EXPECT_FALSE(store.PendingLoadFailure());
  EXPECT_EQ(ReadFile(file().string() + ".bad.2"), "[\n  {\"id\": x}\n]");
}

// Each file that failed to load keeps its own copy, and the log names it.
TEST_F(ConfigManagerTest, AKeptCopyIsNeverOverwritten) {
  // The first copy has no number and the count goes on from 2, so round 0 belongs to ".bad", round
  // 1 to ".bad.2" and round 2 to ".bad.3".
  const std::string copies[] = {file().string() + ".bad", file().string() + ".bad.2",
                                file().string() + ".bad.3"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // The round number makes each broken text different. Equal texts would share one copy and the
    // later names would not appear.
    const std::string broken = "[{\"id\": \"cut off " + std::to_string(round);
    WriteFile(file(), broken);
    ConfigManager store(file().string());
    ASSERT_FALSE(store.Load());
    ASSERT_TRUE(store.Save());
    SetLogSink(nullptr);
    EXPECT_EQ(ReadFile(copies[round]), broken);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("its content is kept in " + copies[round] + "\n")) << lines[0];
  }
  EXPECT_EQ(ReadFile(copies[0]), "[{\"id\": \"cut off 0");
  EXPECT_EQ(ReadFile(copies[1]), "[{\"id\": \"cut off 1");
}

// The copies of failed files in the folder, by name.
std::set<std::string> keptCopies(const std::filesystem::path& folder) {
  // A set makes the comparison independent of the order in which the folder is listed.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // The prefix takes in both the plain ".bad" and the numbered names, but not the configuration
    // file itself.
    if (name.starts_with("config.json.bad")) names.insert(name);
  }
  return names;
}

// Starts on one broken file keep one copy of it, not one each; of different broken files only the
// last few copies stay.
TEST_F(ConfigManagerTest, RepeatedStartsOnOneBrokenFileKeepOneCopy) {
  for (int start = 0; start < 20; ++start) {
    // The save of the previous round replaced the broken text with a valid list, so each simulated
    // start has to break the file again.
    WriteFile(file(), "[{\"id\": \"cut off");
    ConfigManager store(file().string());
    ASSERT_FALSE(store.Load());
    EXPECT_EQ(store.PendingLoadFailure().value_or(ConfigManager::LoadFailure{}).copyPath,
              file().string() + ".bad")
        << "told where the copy is, made or already there";
    ASSERT_TRUE(store.Save());
  }
  EXPECT_EQ(keptCopies(folder.Path()), std::set<std::string>{"config.json.bad"});

  // The copy made above counts as the first, so round 2 goes to ".bad.2" and round 9 to ".bad.9".
  // Of these nine copies the five newest remain, 5 to 9. Round 9 is found under its own number
  // although lower names are free by the end, so a higher number means a newer copy.
  for (int round = 2; round <= 9; ++round) {
    WriteFile(file(), "[{\"id\": \"cut off " + std::to_string(round));
    ConfigManager store(file().string());
    ASSERT_FALSE(store.Load());
    ASSERT_TRUE(store.Save());
  }
  EXPECT_EQ(keptCopies(folder.Path()),
            (std::set<std::string>{"config.json.bad.5", "config.json.bad.6", "config.json.bad.7",
                                   "config.json.bad.8", "config.json.bad.9"}));
  EXPECT_EQ(ReadFile(file().string() + ".bad.9"), "[{\"id\": \"cut off 9");
}

// The two records named "dup" sit at positions 1 and 2, and their names tell which of them a call
// has reached.
TEST_F(ConfigManagerTest, LookupsTakeTheFirstRecordWithTheId) {
  ConfigManager store(file().string());
  for (const char* id : {"a", "dup", "dup", "z"}) store.AddConfig(record(id));
  store.Configs[1].Name = "first";
  store.Configs[2].Name = "second";

  // The result points into the store's own list, so a write through it changes the record there.
  // Adding or removing records can move them, so it must not be kept across such a call.
  auto found = store.GetConfig("dup");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Name, "first");
  (*found)->ErrorMsg = "changed through the reference";
  EXPECT_EQ(store.Configs[1].ErrorMsg, "changed through the reference");

  // Set before the edit to show that UpdateConfig replaces only the edited fields: the id, this
  // flag, the status and the error message must come through unchanged.
  store.Configs[1].AutoStart = true;
  const EditedFields edit = {.Name = "name",
                             .ServerAddr = "server",
                             .TunnelAddr = "7001",
                             .LocalAddr = "local",
                             .Subdomain = "sub",
                             .Proto = "udp",
                             .ProxyPort = "9000",
                             .Auth = "key"};
  store.UpdateConfig("dup", edit);
  const ProxyConfig& updated = store.Configs[1];
  EXPECT_EQ(updated.Name, "name");
  EXPECT_EQ(updated.ServerAddr, "server");
  EXPECT_EQ(updated.TunnelAddr, "7001");
  EXPECT_EQ(updated.LocalAddr, "local");
  EXPECT_EQ(updated.Subdomain, "sub");
  EXPECT_EQ(updated.Proto, "udp");
  EXPECT_EQ(updated.ProxyPort, "9000");
  EXPECT_EQ(updated.Auth, "key");
  EXPECT_EQ(updated.ID, "dup");
  EXPECT_TRUE(updated.AutoStart);
  EXPECT_EQ(updated.Status, "stopped");
  EXPECT_EQ(updated.ErrorMsg, "changed through the reference");
  EXPECT_EQ(store.Configs[2].Name, "second");

  store.SetAutoStart("z", true);
  EXPECT_TRUE(store.Configs[3].AutoStart);

  // Each call removes a single record. The first takes the one named "first", so the lookup then
  // finds "second", and the next call removes that one, leaving "a" and "z".
  store.DeleteConfig("dup");
  EXPECT_EQ((*store.GetConfig("dup"))->Name, "second");
  store.DeleteConfig("dup");
  ASSERT_EQ(store.Configs.size(), 2u);
  EXPECT_EQ(store.Configs[0].ID, "a");
  EXPECT_EQ(store.Configs[1].ID, "z");

  // These in-memory changes pass over an unknown id without touching the list; of the calls here,
  // GetConfig is the one that reports it.
  auto before = store.Configs;
  store.DeleteConfig("absent");
  store.UpdateConfig("absent", {.Name = "x", .Auth = "x"});
  store.UpdateConfigError("absent", "x");
  store.SetAutoStart("absent", true);
  EXPECT_EQ(store.Configs, before);
  // "A" differs from the existing "a" only in case, so ids are compared exactly. The empty id is
  // an ordinary miss, and its message ends right after the colon and space.
  for (const char* id : {"absent", "", "A"}) {
    auto missing = store.GetConfig(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), std::string("config not found: ") + id);
  }
}

TEST_F(ConfigManagerTest, ChangeConfigChangesTheOneRecordWithTheIdAndSaves) {
  using IfMissing = ConfigManager::IfMissing;
  struct Case {
    const char* id;
    IfMissing ifMissing;
    std::string error;  // empty: the change is made and saved
    bool changed;
  };
  const std::string sharedError =
      "the id dup is shared by 2 configurations; give each its own id in " + file().string();
  // kSkip turns only a missing id into success. An id shared by two records is refused in both
  // modes, because the id alone does not say which record is meant.
  const Case cases[] = {
      {"one", IfMissing::kFail, "", true},
      {"one", IfMissing::kSkip, "", true},
      {"dup", IfMissing::kFail, sharedError, false},
      {"dup", IfMissing::kSkip, sharedError, false},
      {"absent", IfMissing::kFail, "config not found: absent", false},
      {"absent", IfMissing::kSkip, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.ifMissing == IfMissing::kFail ? " kFail" : " kSkip"));
    std::filesystem::remove(file());
    ConfigManager store(file().string());
    for (const char* id : {"one", "dup", "dup"}) store.AddConfig(record(id));
    ASSERT_TRUE(store.Save());
    // Another copy of the program names the record "elsewhere" before this change.
    ConfigManager other(file().string());
    ASSERT_TRUE(other.Load());
    for (ProxyConfig& config : other.Configs) config.Name = "elsewhere";
    ASSERT_TRUE(other.Save());

    int calls = 0;
    // The store's own list still has the name "n" at this point. The callback can see "elsewhere"
    // only if ChangeConfig reads the file again before it picks the record.
    Result<> done = store.ChangeConfig(c.id, c.ifMissing, [&](ProxyConfig& config) -> Result<> {
      ++calls;
      EXPECT_EQ(config.Name, "elsewhere") << "the record as the file holds it now";
      config.AutoStart = true;
      return {};
    });
    EXPECT_EQ(done ? std::string() : done.error().Text(), c.error);
    // The callback runs once for a change that is made and not at all otherwise, including the
    // skipped case that still returns success.
    EXPECT_EQ(calls, c.changed ? 1 : 0);
    ConfigManager reread(file().string());
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.Configs[0].AutoStart, c.changed);
    // This holds for the refused and skipped cases too: the list read from the file stays in the
    // store even when no record was changed.
    EXPECT_EQ(store.Configs, reread.Configs);
  }
}

TEST_F(ConfigManagerTest, AFailedChangeOfOneRecordLeavesTheListAndTheFile) {
  ConfigManager store(file().string());
  store.AddConfig(record("one"));
  ASSERT_TRUE(store.Save());
  const std::string saved = ReadFile(file());
  Result<> done =
      store.ChangeConfig("one", ConfigManager::IfMissing::kFail, [](ProxyConfig& config) {
        // The record is altered before the failure is returned, so the checks below show that a
        // half-made change is dropped from the list as well as kept out of the file.
        config.Name = "changed";
        return Result<>(Fail("refused"));
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "refused");
  EXPECT_EQ(store.Configs[0].Name, "n");
  EXPECT_EQ(ReadFile(file()), saved);
}

TEST_F(ConfigManagerTest, ChangeFoundChangesTheRecordItsFinderPicksOrFailsAsTheFinder) {
  ConfigManager store(file().string());
  for (const char* id : {"dup", "dup"}) store.AddConfig(record(id));
  ASSERT_TRUE(store.Save());
  // A finder returns a position in the list it is given, or an error that ChangeFound passes on as
  // it is. Both records have the same id here, so only the position can tell them apart.
  auto second = [](const std::vector<ProxyConfig>& configs) -> Result<std::size_t> {
    if (configs.size() < 2) return Fail("no second record");
    return 1;
  };
  auto rename = [](ProxyConfig& config) -> Result<> {
    config.Name = "second";
    return {};
  };
  ASSERT_TRUE(store.ChangeFound(second, rename));
  ConfigManager reread(file().string());
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.Configs[0].Name, "n");
  EXPECT_EQ(reread.Configs[1].Name, "second");

  // This removes the first "dup" and leaves one record, so the finder now fails its size check and
  // the file must stay as saved.
  store.DeleteConfig("dup");
  ASSERT_TRUE(store.Save());
  const std::string saved = ReadFile(file());
  Result<> done = store.ChangeFound(second, rename);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "no second record");
  EXPECT_EQ(ReadFile(file()), saved);
}

TEST(GenerateIdTest, SixteenLowercaseHexDigits) {
  // Sixteen hex digits allow 2^64 different ids, so a repeat within 100 would point to the
  // generator and not to chance.
  std::set<std::string> ids;
  for (int round = 0; round < 100; ++round) {
    std::string id = generateID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(GetConfigPathTest, FollowsTheConfigurationFolder) {
  testing::TempFolder folder;
  std::filesystem::path home = folder.Path() / "home";
  struct Case {
    std::optional<std::string> configHome;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  // An empty XDG_CONFIG_HOME counts as unset and falls back to ".config" under the home folder.
  // With neither variable set, the path is relative to the current folder.
  const Case cases[] = {
      {(folder.Path() / "xdg" / "deeper").string(), home.string(),
       folder.Path() / "xdg/deeper/dovetun-client/config.json"},
      {"", home.string(), home / ".config/dovetun-client/config.json"},
      {std::nullopt, std::nullopt, "dovetun-client/config.json"},
  };
  // The last case creates its folder relative to the current one, so the test moves into the
  // temporary folder to keep that out of the place it was started from.
  auto oldFolder = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  for (const Case& testCase : cases) {
    testing::ScopedEnvironment configHome("XDG_CONFIG_HOME", testCase.configHome);
    testing::ScopedEnvironment homeVariable("HOME", testCase.home);
    std::string path = getConfigPath();
    EXPECT_EQ(path, testCase.expected.string());
    // Asking for the path also creates the folder that holds the file, with all missing parents:
    // nothing of "xdg/deeper" exists before the first case.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path).parent_path())) << path;
  }
  // The current folder belongs to the whole process, so it is put back for later tests before the
  // temporary folder goes away.
  std::filesystem::current_path(oldFolder);
}

}  // namespace
}  // namespace dovetun
