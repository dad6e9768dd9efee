/*
 * Checks that the launch-at-login setting is read from, written to and removed from the registry
 * as raw values. The fixture redirects HKEY_CURRENT_USER for the process before a test body runs,
 * so the helpers and the functions under test, which name the same root, meet in one scratch tree.
 * Tests seed that tree through the helpers, call SetLaunchAtLogin or IsLaunchAtLoginEnabled, then
 * compare the stored type and bytes. The redirection has to be undone before the scratch tree is
 * deleted.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "desktop/launch_at_login/launch_at_login.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"DovetunClient";
// Relative to the real HKEY_CURRENT_USER, so it resolves as intended only while the redirection is
// off.
constexpr const wchar_t* kTestRoot = L"Software\\DovetunTests";
constexpr const wchar_t* kStartupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A registry value exactly as stored: for text, data includes the terminating zero, so comparing
// it also checks the stored length.
struct Value {
  DWORD type;
  std::vector<BYTE> data;
};

// The added 1 takes in the terminating zero: empty text gives 2 bytes, and 20000 characters give
// 40002.
Value textValue(DWORD type, const std::wstring& text) {
  auto bytes = reinterpret_cast<const BYTE*>(text.c_str());
  return {type, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

// The path is that of the running test program, because SetLaunchAtLogin registers the process
// that calls it. The returned length leaves out the terminating zero, so the closing quote follows
// the path directly.
std::wstring quotedExecutablePath() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return L"\"" + std::wstring(path, length) + L"\"";
}

// Points HKEY_CURRENT_USER at an empty key of its own for the test, so that the user's real Run
// key is never touched and the Run key itself can be absent.
class LaunchAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &root, nullptr),
              ERROR_SUCCESS);
    // From here on, opening HKEY_CURRENT_USER in this process lands under root, so root has to be
    // created first.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Restoring the real key comes first; otherwise the deletion below would look for kTestRoot
    // inside itself and leave the scratch tree behind.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root);
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot);
  }

  void createRunKey() {
    HKEY run;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &run, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(run);
  }
  bool runKeyExists() {
    HKEY run;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &run) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(run);
    return true;
  }
  void writeValue(const Value& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, value.type, value.data.data(),
                              static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
  }
  // Reads the value's raw data, as stored (RegGetValueW would add a missing terminating zero).
  std::optional<Value> readValue() {
    HKEY run;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &run) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0, size = 0;
    std::optional<Value> value;
    // The first query has no buffer and only reports type and size; the second fills a buffer of
    // that size. A missing value leaves the optional empty, as a missing key does.
    if (RegQueryValueExW(run, kValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      value = Value{type, std::vector<BYTE>(size)};
      RegQueryValueExW(run, kValueName, nullptr, &type, value->data.data(), &size);
      value->data.resize(size);
    }
    RegCloseKey(run);
    return value;
  }

  HKEY root = nullptr;
};

TEST_F(LaunchAtLoginTest, WithoutTheRunKeyReportsTheOpenFailureAndCreatesNothing) {
  std::string notFound = OsError(ERROR_FILE_NOT_FOUND).Text();
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
  // Turning off fails like turning on here, since both need the Run key to exist already.
  for (bool enabled : {true, false}) {
    auto result = SetLaunchAtLogin(enabled);
    ASSERT_FALSE(result) << enabled;
    EXPECT_EQ(result.error().Text(), notFound);
  }
  EXPECT_FALSE(runKeyExists());
}

TEST_F(LaunchAtLoginTest, DeletingAMissingValueReportsTheSystemsTextForFileNotFound) {
  createRunKey();
  auto result = SetLaunchAtLogin(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), OsError(ERROR_FILE_NOT_FOUND).Text());
  EXPECT_EQ(result.error().Code().value(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(IsLaunchAtLoginEnabled());
}

TEST_F(LaunchAtLoginTest, ReadsWritesAndDeletesWhateverValueWasThere) {
  DWORD dword = 1;
  auto dwordBytes = reinterpret_cast<const BYTE*>(&dword);
  struct Case {
    const char* name;
    // Empty means nothing is written before the case starts.
    std::optional<Value> before;
    bool enabledBefore;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"quoted path", textValue(REG_SZ, quotedExecutablePath()), true},
      {"unquoted other program", textValue(REG_SZ, L"C:\\Other\\other.exe"), true},
      {"empty text", textValue(REG_SZ, L""), true},
      {"expandable text", textValue(REG_EXPAND_SZ, L"%ProgramFiles%\\x.exe"), true},
      {"long text", textValue(REG_SZ, std::wstring(20000, L'x')), true},
      {"dword", Value{REG_DWORD, std::vector<BYTE>(dwordBytes, dwordBytes + sizeof dword)}, false},
      {"binary", Value{REG_BINARY, {1, 2, 3}}, false},
  };
  const Value expected = textValue(REG_SZ, quotedExecutablePath());
  createRunKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) writeValue(*c.before);
    // The value's type decides, not its text: either string type counts as enabled, even when
    // empty or naming another program, while a number or binary data does not.
    EXPECT_EQ(IsLaunchAtLoginEnabled(), c.enabledBefore);

    // Written twice: the second write replaces the first, leaving one value.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto set = SetLaunchAtLogin(true);
      ASSERT_TRUE(set) << set.error().Text();
      auto after = readValue();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->type, expected.type);
      EXPECT_EQ(after->data, expected.data);
      EXPECT_TRUE(IsLaunchAtLoginEnabled());
    }

    auto removed = SetLaunchAtLogin(false);
    ASSERT_TRUE(removed) << removed.error().Text();
    // Removal also resets the key, so the next case starts without a value.
    EXPECT_FALSE(readValue());
    EXPECT_FALSE(IsLaunchAtLoginEnabled());
  }
}

// Task Manager and Settings turn a login start off in a key of their own, leaving the Run value.
TEST_F(LaunchAtLoginTest, FollowsWindowsOwnStartupSwitchAndTurningOnClearsIt) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    // The expected state while the Run value is present: only binary data starting with 3 turns it
    // off here, while 2, 6, no data or another type leave it on.
    bool enabled;
  };
  const Case cases[] = {
      {"turned off",
       REG_BINARY,
       {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01},
       false},
      {"turned on", REG_BINARY, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"turned on, other form", REG_BINARY, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"empty", REG_BINARY, {}, true},
      {"not binary", REG_DWORD, {3, 0, 0, 0}, true},
  };
  createRunKey();
  writeValue(textValue(REG_SZ, quotedExecutablePath()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This call creates the key when it is missing, which the first case relies on.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kStartupApprovedKey, kValueName, c.type,
                              c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(IsLaunchAtLoginEnabled(), c.enabled);

    auto set = SetLaunchAtLogin(true);
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_TRUE(IsLaunchAtLoginEnabled());
    DWORD size = 0;
    // Any type is accepted and no data is fetched, so the error can only mean that the value is
    // gone, not that its type failed to match.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kStartupApprovedKey, kValueName, RRF_RT_ANY, nullptr,
                           nullptr, &size),
              ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
}  // namespace dovetun
