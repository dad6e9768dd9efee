#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/key_protection.h"
#include "store_test_support.h"
#include "test_keyring_linux.h"

extern char** environ;

namespace dovetun {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr std::string_view kMarker = "dovetun-secretbox:v1:";

// Tests of the key file store: the test runs with no session bus.
class KeyFileTest : public ::testing::Test {
 protected:
  std::filesystem::path keyFile() const { return folder.Path() / "dovetun-client" / "master.key"; }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder.Path().string()};
  testing::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(KeyFileTest, RoundTripThroughAPrivateKeyFile) {
  auto first = ProtectKey("hunter2 ✓");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->starts_with(std::string(kMarker) + "file:")) << *first;
  EXPECT_TRUE(IsProtectedKey(*first));
  EXPECT_EQ(first->find("hunter2"), std::string::npos);

  struct stat status;
  ASSERT_EQ(stat(keyFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keyFile().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  auto second = ProtectKey("hunter2 ✓");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "each protection takes a new nonce";
  EXPECT_EQ(UnprotectKey(*first).value_or("?"), "hunter2 ✓");
  EXPECT_EQ(UnprotectKey(*second).value_or("?"), "hunter2 ✓");
}

TEST_F(KeyFileTest, FailsWithTheReason) {
  auto protectedKey = ProtectKey("k");
  ASSERT_TRUE(protectedKey);
  std::string sealed = protectedKey->substr(kMarker.size() + 5);
  struct Case {
    std::string stored;
    std::string error;
  };
  const Case cases[] = {
      {std::string(kMarker) + "keyring:" + sealed, "keyring: no session bus"},
      {std::string(kMarker) + "file:not base64!", "damaged protected key"},
      {std::string(kMarker) + "file:" + sealed.substr(0, 8), "damaged protected key"},
      {std::string(kMarker) + "elsewhere:" + sealed, "unknown master key store \"elsewhere\""},
      {"dovetun-dpapi:v1:AQAAANCMnd8BFdERjHoAwE", "protected on another operating system"},
  };
  for (const Case& testCase : cases) {
    auto plain = UnprotectKey(testCase.stored);
    ASSERT_FALSE(plain) << testCase.stored;
    EXPECT_EQ(plain.error().Text(), testCase.error);
  }
  EXPECT_TRUE(IsProtectedKey("dovetun-dpapi:v1:AQAAANCMnd8BFdERjHoAwE"));
  EXPECT_FALSE(IsProtectedKey("plain key"));
  EXPECT_FALSE(IsProtectedKey(""));

  // Another master key: the key file was made anew (another account or machine).
  std::filesystem::remove(keyFile());
  ForgetMasterKeys();
  auto missing = UnprotectKey(*protectedKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "master key file " + keyFile().string() + " not found");
  ASSERT_TRUE(ProtectKey("other"));
  auto other = UnprotectKey(*protectedKey);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "the key was protected with another master key (another account or machine)");
}

// A key file or folder that others may read (a restore from a backup, a copied home) is closed
// to them before its key is used, and the log says so.
TEST_F(KeyFileTest, AKeyFileOpenToOthersIsClosedAndSaidSo) {
  auto sealed = ProtectKey("k");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(chmod(keyFile().c_str(), 0644), 0);
  ASSERT_EQ(chmod(keyFile().parent_path().c_str(), 0755), 0);
  ForgetMasterKeys();
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(UnprotectKey(*sealed).value_or("?"), "k");
  SetLogSink(nullptr);
  struct stat status;
  ASSERT_EQ(stat(keyFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keyFile().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("master key folder " + keyFile().parent_path().string() +
                          " was open to other users; it is now 0700"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("master key file " + keyFile().string() +
                          " was open to other users; it is now 0600"),
            std::string::npos)
      << lines[1];
}

// A damaged key file's error says how to recover, and that way works: the file moved away, a
// key set again is sealed with a new key file.
TEST_F(KeyFileTest, ADamagedKeyFileSaysHowToRecover) {
  ASSERT_TRUE(ProtectKey("k"));
  WriteFile(keyFile(), "not a key\n");
  ForgetMasterKeys();
  auto refused = ProtectKey("new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "protect auth key: master key file " + keyFile().string() +
                " is damaged: move it away, then set each key again with dovetun-tunnels edit "
                "NAME --auth");
  std::filesystem::rename(keyFile(), keyFile().string() + ".old");
  auto again = ProtectKey("new");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(UnprotectKey(*again).value_or("?"), "new");
}

TEST_F(KeyFileTest, NoSecondKeyWhileTheKeyringMayHoldOne) {
  std::filesystem::create_directories(keyFile().parent_path());
  WriteFile(keyFile().parent_path() / "master-key-in-keyring", "");
  auto protectedKey = ProtectKey("k");
  ASSERT_FALSE(protectedKey);
  EXPECT_EQ(protectedKey.error().Text(),
            "protect auth key: the master key is in the keyring, which does not answer: "
            "keyring: no session bus");
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

// Whether the stack below the caller holds text: what the frames of the functions it called
// last left there (read through an array this function does not fill).
__attribute__((noinline)) bool stackBelowHolds(std::string_view text) {
  char probe[1 << 16];
  asm volatile("" : : "r"(probe) : "memory");  // as if filled: the old bytes are read
  return std::string_view(probe, sizeof probe).find(text) != std::string_view::npos;
}

TEST_F(KeyFileTest, TheKeyFilesTextIsNotLeftOnTheStack) {
  auto protectedKey = ProtectKey("k");
  ASSERT_TRUE(protectedKey);
  // Read straight into the heap, so that the test leaves no copy on the stack itself.
  std::string keyText(256, '\0');
  int file = open(keyFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ssize_t size = read(file, keyText.data(), keyText.size());
  close(file);
  ASSERT_GT(size, 40);
  keyText.resize(static_cast<std::size_t>(size));
  while (keyText.ends_with('\n')) keyText.pop_back();

  ForgetMasterKeys();
  ASSERT_EQ(UnprotectKey(*protectedKey).value_or("?"), "k");
  EXPECT_FALSE(stackBelowHolds(keyText));
}

// Tests of the keyring store; they run on a private session bus with an unlocked keyring (see
// with_keyring.sh), where DOVETUN_TEST_KEYRING is set.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DOVETUN_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    ForgetMasterKeys();
    // Each test starts with a keyring that holds no master key.
    ASSERT_TRUE(keyring.DeleteMasterKeyItems()) << keyring.LastError();
  }
  void TearDown() override {
    SealWithKeyFileWhenKeyringIsAway(false);
    ForgetMasterKeys();
  }

  testing::TestKeyring keyring;

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder.Path().string()};
};

TEST_F(KeyringTest, MasterKeyLivesInTheKeyringAndSurvivesItsAbsence) {
  auto protectedKey = ProtectKey("ring key");
  ASSERT_TRUE(protectedKey) << protectedKey.error().Text();
  EXPECT_TRUE(protectedKey->starts_with(std::string(kMarker) + "keyring:")) << *protectedKey;
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "dovetun-client" / "master.key"));
  EXPECT_EQ(UnprotectKey(*protectedKey).value_or("?"), "ring key");
  auto again = ProtectKey("second");
  ASSERT_TRUE(again);
  EXPECT_EQ(UnprotectKey(*again).value_or("?"), "second");

  std::filesystem::path file = folder.Path() / "config.json";
  WriteFile(file, R"([{"id":"a","auth":")" + *protectedKey + R"("}])");
  {
    // A start without the keyring: the key is kept as it stands, and no other master key is made.
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    ForgetMasterKeys();  // as at a new start of the program
    ConfigManager store(file.string());
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(store.Configs.at(0).ProtectedAuth, *protectedKey);
    EXPECT_FALSE(UsableAuth(store.Configs[0]));
    ASSERT_TRUE(store.Save());
    EXPECT_FALSE(ProtectKey("new"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "dovetun-client" / "master.key"));
  }
  ForgetMasterKeys();
  ConfigManager store(file.string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Configs.at(0).Auth, "ring key");
}

TEST_F(KeyringTest, AnExistingKeyFileStaysTheMasterKey) {
  std::string fromFile;
  {
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    // A folder of its own, so that the keyring mark of other tests does not apply.
    testing::ScopedEnvironment ownData("XDG_DATA_HOME", (folder.Path() / "own").string());
    fromFile = ProtectKey("file key").value_or("");
    ASSERT_TRUE(fromFile.starts_with(std::string(kMarker) + "file:")) << fromFile;
  }
  ForgetMasterKeys();
  testing::ScopedEnvironment ownData("XDG_DATA_HOME", (folder.Path() / "own").string());
  auto later = ProtectKey("later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->starts_with(std::string(kMarker) + "file:")) << *later;
  EXPECT_EQ(UnprotectKey(fromFile).value_or("?"), "file key");
}

TEST_F(KeyringTest, AnUnlockedKeyringIsAskedAgainAtOnce) {
  auto protectedKey = ProtectKey("ring key");
  ASSERT_TRUE(protectedKey) << protectedKey.error().Text();
  ASSERT_TRUE(protectedKey->starts_with(std::string(kMarker) + "keyring:")) << *protectedKey;
  ForgetMasterKeys();  // as at a new start of the program

  ASSERT_TRUE(keyring.LockDefaultCollection()) << keyring.LastError();
  auto whileLocked = UnprotectKey(*protectedKey);
  ASSERT_FALSE(whileLocked);
  EXPECT_EQ(whileLocked.error().Text(), "keyring: default collection is locked");

  ASSERT_TRUE(keyring.UnlockDefaultCollection("test")) << keyring.LastError();
  auto unlocked = UnprotectKey(*protectedKey);
  EXPECT_EQ(unlocked ? *unlocked : unlocked.error().Text(), "ring key");
}

// Where it is allowed (the program without a window), a key is sealed with the key file's master
// key while the keyring that holds the master key cannot be reached; each key opens where its
// master key can be had.
TEST_F(KeyringTest, WithoutTheKeyringKeysAreSealedWithTheKeyFileWhereAllowed) {
  auto ringKey = ProtectKey("ring key");
  ASSERT_TRUE(ringKey) << ringKey.error().Text();
  ASSERT_TRUE(ringKey->starts_with(std::string(kMarker) + "keyring:")) << *ringKey;
  std::string fileKey;
  {
    testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    ForgetMasterKeys();
    auto refused = ProtectKey("file key");
    ASSERT_FALSE(refused) << "the window never makes a key file beside the keyring's key";
    SealWithKeyFileWhenKeyringIsAway(true);
    fileKey = ProtectKey("file key").value_or("");
    ASSERT_TRUE(fileKey.starts_with(std::string(kMarker) + "file:")) << fileKey;
    EXPECT_EQ(UnprotectKey(fileKey).value_or("?"), "file key");
    EXPECT_FALSE(UnprotectKey(*ringKey));
  }
  SealWithKeyFileWhenKeyringIsAway(false);
  ForgetMasterKeys();
  EXPECT_EQ(UnprotectKey(*ringKey).value_or("?"), "ring key");
  EXPECT_EQ(UnprotectKey(fileKey).value_or("?"), "file key");
  EXPECT_EQ(keyring.MasterKeyItems().size(), 1u);
}

// Another copy of the program: seals each line given to it and answers with the sealed text.
class SealingCopy {
 public:
  SealingCopy() {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char* argv[] = {const_cast<char*>(DOVETUN_SEAL_KEYS_PATH), nullptr};
    if (posix_spawn(&child, DOVETUN_SEAL_KEYS_PATH, &actions, nullptr, argv, environ) != 0) {
      child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    toChild = fdopen(input[1], "w");
    fromChild = fdopen(output[0], "r");
  }
  ~SealingCopy() {
    if (toChild != nullptr) std::fclose(toChild);  // its input ends: it exits
    if (child > 0) waitpid(child, nullptr, 0);
    if (fromChild != nullptr) std::fclose(fromChild);
  }
  SealingCopy(const SealingCopy&) = delete;
  SealingCopy& operator=(const SealingCopy&) = delete;

  bool Started() const { return child > 0 && toChild != nullptr && fromChild != nullptr; }
  void Send(const std::string& plain) {
    std::fputs((plain + "\n").c_str(), toChild);
    std::fflush(toChild);
  }
  std::string Answer() {
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, fromChild);
    std::string answer = length > 0 ? std::string(line, static_cast<std::size_t>(length) - 1) : "";
    std::free(line);
    return answer;
  }

 private:
  pid_t child = -1;
  FILE* toChild = nullptr;
  FILE* fromChild = nullptr;
};

// Two copies that seal their first keys at the same moment, on an empty keyring, end up with one
// master key: every key either sealed, then or later, opens.
TEST_F(KeyringTest, TwoCopiesMakeOneMasterKey) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(keyring.DeleteMasterKeyItems()) << keyring.LastError();
    testing::ScopedEnvironment roundData("XDG_DATA_HOME",
                                         (folder.Path() / std::to_string(round)).string());
    ForgetMasterKeys();
    SealingCopy first;
    SealingCopy second;
    ASSERT_TRUE(first.Started() && second.Started());
    std::vector<std::pair<std::string, std::string>> sealed;
    for (const char* plain : {"first key", "later key"}) {
      first.Send(std::string("one: ") + plain);
      second.Send(std::string("two: ") + plain);
      sealed.emplace_back(std::string("one: ") + plain, first.Answer());
      sealed.emplace_back(std::string("two: ") + plain, second.Answer());
    }
    EXPECT_EQ(keyring.MasterKeyItems().size(), 1u);
    for (const auto& [plain, protectedKey] : sealed) {
      auto opened = UnprotectKey(protectedKey);
      EXPECT_EQ(opened ? *opened : protectedKey + ": " + opened.error().Text(), plain);
    }
  }
}

}  // namespace
}  // namespace dovetun
