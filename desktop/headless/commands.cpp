#include "desktop/headless/commands.h"

#include <chrono>
#include <iostream>
#include <map>
#include <string_view>

#include "common/log.h"
#include "common/version.h"
#include "desktop/headless/command_support.h"
#include "desktop/headless/usage.h"
#include "desktop/store/key_protection.h"

namespace dovetun {
namespace {

// Tells whether arguments ask for the command's usage: --help or -h before any "--".
bool asksForHelp(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") return false;
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

}  // namespace

int RunCommandLine(std::span<const std::string> arguments) {
  using Command = int (*)(std::span<const std::string>);
  static const std::map<std::string_view, Command> commands = {
      {"list", ListCommand},
      {"run", RunCommand},
      {"add", AddCommand},
      {"edit", EditCommand},
      {"delete", DeleteCommand},
      {"set-auto-connect", SetAutoConnectCommand},
      {"export", ExportCommand},
      {"import", ImportCommand},
      {"copy", CopyCommand},
      {"check", CheckCommand},
      {"logs", LogsCommand},
      {"install-task", InstallTaskCommand},
      {"uninstall-task", UninstallTaskCommand},
  };
  // Run without a desktop session, this program may meet a keyring that holds the master key
  // but cannot be reached: its keys are then sealed with the key file, which it can read.
  SealWithKeyFileWhenKeyringIsAway(true);
  if (arguments.empty()) return ReportMisuse("no command given");
  std::string_view name = arguments.front();
  if (name == "help" || name == "--help" || name == "-h") {
    std::cout << ProgramUsage();
    return kExitDone;
  }
  if (name == "--version") {
    std::cout << "dovetun-tunnels " DOVETUN_VERSION "\n";
    return kExitDone;
  }
  auto command = commands.find(name);
  if (command == commands.end()) {
    if (name.starts_with("-"))
      return ReportMisuse("unknown option: " + std::string(name.substr(0, name.find('='))));
    return ReportMisuse("unknown command: " + std::string(name));
  }
  if (asksForHelp(arguments.subspan(1))) {
    std::cout << CommandUsage(name).value_or(ProgramUsage());
    return kExitDone;
  }
  return command->second(arguments.subspan(1));
}

// The log's lines are written by a thread of their own: the ones queued so far go first, so
// the program's own word comes after the log lines it sums up.
constexpr std::chrono::seconds kLogFlushLimit{1};

// The log is flushed before the message is written; swapping the two could put the message ahead
// of the lines that explain it.
int ReportFailure(std::string_view text) {
  FlushLog(kLogFlushLimit);
  std::cerr << "dovetun-tunnels: " << text << '\n';
  return kExitFailed;
}

int ReportMisuse(std::string_view text) {
  FlushLog(kLogFlushLimit);
  std::cerr << "dovetun-tunnels: " << text << " (see dovetun-tunnels --help)\n";
  return kExitMisused;
}

// A full load returns the store silently, a failed one with no records returns the error, and a
// failed one with some records warns and returns those.
Result<ConfigManager> LoadForReading() {
  ConfigManager store(getConfigPath());
  Result<> loaded = store.Load();
  if (loaded) return store;
  // Nothing could be taken from the file: listing it as empty would report a failure as none.
  if (store.Configs.empty()) return Fail(std::move(loaded).error());
  // The returned status is dropped on purpose: here the message is a warning, and the command goes
  // on to decide the exit status itself.
  ReportFailure(loaded.error().Text());
  return store;
}

// Any load error ends the command here, even when some records were read. The wrapping text tells
// the user that the file is untouched, and the load's own error is kept with it.
Result<ConfigManager> LoadForChange() {
  ConfigManager store(getConfigPath());
  if (Result<> loaded = store.Load(); !loaded) {
    return Fail(Error::Wrap("the file could not be read completely, so nothing was changed",
                            std::move(loaded).error()));
  }
  return store;
}

}  // namespace dovetun
