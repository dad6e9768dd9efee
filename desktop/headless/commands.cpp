#include "desktop/headless/commands.h"

#include <chrono>
#include <iostream>
#include <map>
#include <string_view>

#include "common/log.h"
#include "common/version.h"
#include "desktop/headless/command_support.h"
#include "desktop/store/key_protection.h"

namespace dovetun {
namespace {

constexpr std::string_view kUsage = R"(Usage: dovetun-tunnels COMMAND [ARGUMENTS]

Runs and edits the tunnels of Dovetun Client without its window, in the same configuration file.

Commands:
  list [--json]             the configurations as a table, or in the file's JSON form for
                            scripts; never with their keys
  run [NAME-OR-ID]...       runs the named configurations, or with none every one flagged for
                            auto-connect, until SIGINT or SIGTERM; log lines go to standard error
  add OPTIONS               adds a configuration and prints its id
  edit NAME-OR-ID OPTIONS   changes the fields given as options
  delete NAME-OR-ID         removes a configuration
  set-auto-connect NAME-OR-ID on|off
                            flags a configuration for run without names (and for the window's
                            start), or takes the flag away
  export [NAME-OR-ID]...    writes the named configurations, or all, to standard output in the
                            file's JSON form, every key emptied and without run state
  import [--keep-auto-connect] FILE|-
                            adds the configurations of an export (- reads standard input); each
                            gets a new id where its id is taken, a name with a suffix where its
                            name is, no key, and no auto-connect without the option. Lists what
                            was added and what was refused and why; a file that is no such list
                            adds nothing
  copy NAME-OR-ID NEW-NAME  adds a copy with a new id and the same key, stopped, and prints its id
  logs [-f] NAME-OR-ID      prints the configuration's log file (its runs' lines, from the window
                            and from run); -f (--follow) goes on printing new lines until SIGINT
                            or SIGTERM
  check NAME-OR-ID          tests a configuration without running it: registers once at the
                            server and closes at once (not while another copy runs it), and
                            connects to the local service (for udp: checks its address)
  help, --help              this text
  --version                 the program's name and version

Options of add and edit:
  --name TEXT               the name (required)
  --server-addr IP:PORT     the relay server's control address (required)
  --tunnel-addr PORT        the relay server's tunnel port (required; add: 7001)
  --local-addr IP:PORT      the local service (required)
  --subdomain TEXT          the public name (required)
  --proto PROTO             http, tcp, udp or tcp+udp (add: http)
  --proxy-port PORT         the public port, for tcp and udp
  --auth                    reads the auth key (empty for none) from a prompt, or from a line of
                            standard input; a key is never given as an argument. Without it add
                            stores no key and edit keeps the key
  --auto-start              flags it for auto-connect
  --no-auto-start           takes the flag away (edit)
  --reconnect on|off        on: once registered, a run that drops (the server restarts, the
                            network changes, the machine sleeps) is started again, after 1 s,
                            then pauses that double up to a minute; off (add: the default):
                            it ends, as without the option

NAME-OR-ID is a configuration's id or its name; a name that several configurations share is
refused with their ids, and an id that several share (records copied by hand) with their names. Changes are made under the lock file the window takes too, to the file
as it is then; an open window lists them at its next refresh, but a tunnel it runs keeps the
fields it was started with until it is started again.

Exit status: 0 done (run: stopped by a signal), 1 failed (also when the file could not be
read; run: every run failed; import: a record was refused; check: a step failed), 2 bad
arguments or an unknown configuration.
)";

}  // namespace

int RunCommandLine(std::span<const std::string> arguments) {
  using Command = int (*)(std::span<const std::string>);
  static const std::map<std::string_view, Command> commands = {
      {"list", ListCommand},     {"run", RunCommand},
      {"add", AddCommand},       {"edit", EditCommand},
      {"delete", DeleteCommand}, {"set-auto-connect", SetAutoConnectCommand},
      {"export", ExportCommand}, {"import", ImportCommand},
      {"copy", CopyCommand},     {"check", CheckCommand},
      {"logs", LogsCommand},
  };
  // Run without a desktop session, this program may meet a keyring that holds the master key
  // but cannot be reached: its keys are then sealed with the key file, which it can read.
  SealWithKeyFileWhenKeyringIsAway(true);
  if (arguments.empty()) return ReportMisuse("no command given");
  std::string_view name = arguments.front();
  if (name == "help" || name == "--help" || name == "-h") {
    std::cout << kUsage;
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
  return command->second(arguments.subspan(1));
}

// The log's lines are written by a thread of their own: the ones queued so far go first, so
// the program's own word comes after the log lines it sums up.
constexpr std::chrono::seconds kLogFlushLimit{1};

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

Result<ConfigManager> LoadForReading() {
  ConfigManager store(getConfigPath());
  Result<> loaded = store.Load();
  if (loaded) return store;
  // Nothing could be taken from the file: listing it as empty would report a failure as none.
  if (store.Configs.empty()) return Fail(std::move(loaded).error());
  ReportFailure(loaded.error().Text());
  return store;
}

Result<ConfigManager> LoadForChange() {
  ConfigManager store(getConfigPath());
  if (Result<> loaded = store.Load(); !loaded) {
    return Fail(Error::Wrap("the file could not be read completely, so nothing was changed",
                            std::move(loaded).error()));
  }
  return store;
}

}  // namespace dovetun
