#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/launch_at_login/launch_at_login.h"
#include "tests/desktop/store/store_test_support.h"

extern char** environ;

namespace dovetun {
namespace {

constexpr const char* kChildVariable = "DOVETUN_TEST_ENABLE_LAUNCH_AT_LOGIN";

// Run only as the child of the test below: a copy of this program in an unusual folder switches
// launch at login on, and fails when that fails.
TEST(LaunchAtLoginChild, SwitchesOn) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run as a child of another test";
  Result<> switched = SetLaunchAtLogin(true);
  ASSERT_TRUE(switched) << switched.error().Text();
}

// Runs program with only the child test and returns whether it succeeded.
bool runChild(const std::filesystem::path& program) {
  std::string filter = "--gtest_filter=LaunchAtLoginChild.*";
  char* argv[] = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the program that GLib, the session's autostart reader, would start for the entry, or
// "" when it refuses the entry. Its launch expands "%%" to "%" and then splits the command line
// as the shell does.
std::string programGLibStarts(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "";
  // An Exec that is not UTF-8 leaves the entry with no command line at all.
  const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
  std::string commandLine = exec != nullptr ? exec : "";
  g_object_unref(info);
  if (commandLine.empty()) return "";
  for (std::size_t at = commandLine.find("%%"); at != std::string::npos;
       at = commandLine.find("%%", at + 1)) {
    commandLine.erase(at, 1);
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(commandLine.c_str(), nullptr, &argv, nullptr)) return "";
  std::string program = argv[0];
  g_strfreev(argv);
  return program;
}

TEST(LaunchAtLoginGLibTest, AnEntryIsOnlyWrittenAndReportedWhenTheSessionRunsIt) {
  struct Case {
    std::string folder;
    bool mustSwitchOn;  // otherwise refusing is as good as an entry that works
  };
  const Case cases[] = {
      {"plain", true},           {"space $dollar \"quote\" `tick` \\backslash\nnewline", true},
      {"100%", false},           {"%u", false},
      {"not UTF-8 \xff", false},
  };
  testing::TempFolder folder;
  testing::ScopedEnvironment configHome{"XDG_CONFIG_HOME", (folder.Path() / "config").string()};
  testing::ScopedEnvironment childMode{kChildVariable, "1"};
  std::filesystem::path entry = folder.Path() / "config" / "autostart" / "dovetun-client.desktop";
  for (const auto& [name, mustSwitchOn] : cases) {
    std::filesystem::path program = folder.Path() / name / "launch_at_login_tests";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/proc/self/exe", program);
    std::filesystem::remove(entry);

    bool switchedOn = runChild(program);
    EXPECT_TRUE(switchedOn || !mustSwitchOn) << name;
    std::string started = programGLibStarts(entry);
    if (switchedOn) {
      EXPECT_EQ(started, program.string()) << name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry)) << name;
    }
    EXPECT_EQ(IsLaunchAtLoginEnabled(), !started.empty()) << name;
  }
}

}  // namespace
}  // namespace dovetun
