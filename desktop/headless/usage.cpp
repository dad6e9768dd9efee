/*
 * Puts together the help texts, one for the whole program and one for each command, and returns
 * them as strings without printing. Pieces that several texts share are written once, as constants
 * or small functions, and joined on demand. The joins depend on newlines: every piece ends with
 * one, and those that follow other text as a paragraph of their own also begin with one, which
 * makes the blank line between them. Wording that names the stop signals comes from StopWords, so
 * those texts are built at run time.
 */
#include "desktop/headless/usage.h"

#include <map>

#include "common/stop_signal.h"

namespace dovetun {
namespace {

// Serves ProgramUsage and the usages of add and edit, which is why the notes in brackets say which
// of the two a default or option belongs to. It starts with its first option and no newline, so
// the text before it must end its own line, as "Options:\n" does.
constexpr std::string_view kFieldOptions = R"(  --name TEXT               the name (required)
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
)";

// The raw string opens with a newline on purpose. After "Removes a configuration.\n" it gives one
// blank line and then the paragraph; a text in front that lacks its final newline would lose the
// blank line. Commands that look up a configuration by its operand append it.
constexpr std::string_view kNameOrId = R"(
NAME-OR-ID is a configuration's id or its name; a name that several configurations share is
refused with their ids, and an id that several share (records copied by hand) with their names.
)";

// Opens with a newline like kNameOrId. It is appended for the commands that write the
// configuration file: add, edit, delete, set-auto-connect, import and copy. Those that leave the
// file alone, such as list, export and logs, go without it, so a new command that changes the file
// should append it too.
constexpr std::string_view kChanges = R"(
Changes are made under the lock file the window takes too, to the file as it is then; an open
window lists them at its next refresh, but a tunnel it runs keeps the fields it was started with
until it is started again.
)";

// A function and not a constant because StopWords is put into the middle. The lines are wrapped by
// hand around it, so longer stop words lengthen the first of them. The pauses and the two minutes
// restate how RunTunnels retries a first dial; a change there has to be made here as well. There
// is no leading newline, since the run usage sets the blank line itself.
std::string runText() {
  return "Runs the named configurations, or with none every one flagged for\n"
         "auto-connect, until " +
         std::string(StopWords()) +
         ". Log lines go to standard error (from the\n"
         "systemd user unit, to the journal). A server that cannot be reached yet is tried\n"
         "again after 1 s, 2 s, 4 s... for up to two minutes, and each failed try is logged\n"
         "with the time of the next one. Without names it follows the file: configurations\n"
         "flagged since then start, ones no longer flagged or in the file stop, edited ones\n"
         "start again with their new fields. On Linux SIGHUP makes it read the file again at\n"
         "once, and stops a run of named configurations.\n";
}

// Closes every usage text, so it begins with a newline and nothing follows it. The cases in
// brackets describe what the commands do: ImportCommand fails when even one record is refused,
// though the accepted ones were added, and an unknown name given to export or copy is reported as
// misuse, not as failure.
std::string exitStatus() {
  return "\nExit status: 0 done (run: stopped by " + std::string(StopWords()) +
         "), 1 failed (also when the file\n"
         "could not be read; run: every run failed; import: a record was refused; check: a step\n"
         "failed), 2 bad arguments or an unknown configuration.\n";
}

}  // namespace

// Lists every command with a short description and ends with the shared pieces in the same order
// as the usage of edit: options, operand, changes, exit status. The list is typed by hand and not
// drawn from the map in CommandUsage, so a new or changed command has to be edited in both places.
std::string ProgramUsage() {
  // Everything inside the raw string is printed as it stands, line breaks and indentation
  // included. The string is closed only where a value is put in; after StopWords it goes on in the
  // middle of a line, and the next line carries the indentation of the description column itself.
  return R"(Usage: dovetun-tunnels COMMAND [ARGUMENTS]

Runs and edits the tunnels of Dovetun Client without its window, in the same configuration file.

Commands:
  list [--json]             the configurations as a table, or in the file's JSON form for
                            scripts; never with their keys
  run [NAME-OR-ID]...       runs the named configurations, or with none every one flagged for
                            auto-connect, until )" +
         std::string(StopWords()) + R"(; log lines go to
                            standard error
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
  install-task [--at logon|startup]
                            Windows: a Task Scheduler task of this user that runs run at each
                            logon (the default), or at each start of the system (asks for the
                            user's password, which the Task Scheduler keeps)
  uninstall-task            Windows: removes that task
  COMMAND --help            that command's usage
  help, --help              this text
  --version                 the program's name and version

Options of add and edit:
)" + std::string(kFieldOptions) +
         std::string(kNameOrId) + std::string(kChanges) + exitStatus();
}

// Builds all the usages on each call and picks one, which is cheap enough for a program that
// prints help and ends. The name must match exactly, case included. Names without an entry, such
// as help or --version, give nullopt, and the caller has to deal with that.
std::optional<std::string> CommandUsage(std::string_view command) {
  // The keys are views of string literals, which live as long as the program. Neighbouring
  // literals are merged before + is applied, and each + needs a std::string on at least one side,
  // hence the conversions of the constants.
  std::map<std::string_view, std::string> usages = {
      {"list",
       "Usage: dovetun-tunnels list [--json]\n\n"
       "Lists the configurations as a table, with a line after it for each one that runs\n"
       "(here or in another copy of the program); --json prints them in the file's JSON form\n"
       "for scripts, with a live member for each one that runs. Keys are never shown.\n" +
           exitStatus()},
      {"run", "Usage: dovetun-tunnels run [NAME-OR-ID]...\n\n" + runText() +
                  "A configuration with --reconnect on comes back after a drop.\n" +
                  std::string(kNameOrId) + exitStatus()},
      {"add",
       "Usage: dovetun-tunnels add OPTIONS\n\nAdds a configuration and prints its id.\n\n"
       "Options:\n" +
           std::string(kFieldOptions) + std::string(kChanges) + exitStatus()},
      {"edit",
       "Usage: dovetun-tunnels edit NAME-OR-ID OPTIONS\n\n"
       "Changes the fields given as options; the others stay as they are.\n\nOptions:\n" +
           std::string(kFieldOptions) + std::string(kNameOrId) + std::string(kChanges) +
           exitStatus()},
      {"delete", "Usage: dovetun-tunnels delete NAME-OR-ID\n\nRemoves a configuration.\n" +
                     std::string(kNameOrId) + std::string(kChanges) + exitStatus()},
      {"set-auto-connect",
       "Usage: dovetun-tunnels set-auto-connect NAME-OR-ID on|off\n\n"
       "Flags a configuration for run without names (and for the window's start), or takes\n"
       "the flag away.\n" +
           std::string(kNameOrId) + std::string(kChanges) + exitStatus()},
  };
  // emplace leaves an entry that already exists as it is, so a second text under the same command
  // name would be dropped without a word.
  usages.emplace("export",
                 "Usage: dovetun-tunnels export [NAME-OR-ID]...\n\n"
                 "Writes the named configurations, or all, to standard output in the file's JSON\n"
                 "form, every key emptied and without run state.\n" +
                     std::string(kNameOrId) + exitStatus());
  // The operand is a file and not a configuration, so kNameOrId is left out, while kChanges
  // applies because records are added.
  usages.emplace(
      "import",
      "Usage: dovetun-tunnels import [--keep-auto-connect] FILE|-\n\n"
      "Adds the configurations of an export (- reads standard input); each gets a new\n"
      "id where its id is taken, a name with a suffix where its name is, no key, and no\n"
      "auto-connect without --keep-auto-connect. Lists what was added and what was\n"
      "refused and why; a file that is no such list adds nothing.\n" +
          std::string(kChanges) + exitStatus());
  // The new id and the id that is printed are the ones CopyCommand takes from DuplicateOf.
  usages.emplace("copy",
                 "Usage: dovetun-tunnels copy NAME-OR-ID NEW-NAME\n\n"
                 "Adds a copy with a new id and the same key, stopped, and prints its id.\n" +
                     std::string(kNameOrId) + std::string(kChanges) + exitStatus());
  // Reading a log changes nothing in the configuration file, so kChanges is left out here and for
  // check below.
  usages.emplace("logs",
                 "Usage: dovetun-tunnels logs [-f] NAME-OR-ID\n\n"
                 "Prints the configuration's log file (its runs' lines, from the window and from\n"
                 "run); -f (--follow) goes on printing new lines until " +
                     std::string(StopWords()) + ".\n" + std::string(kNameOrId) + exitStatus());
  usages.emplace("check",
                 "Usage: dovetun-tunnels check NAME-OR-ID\n\n"
                 "Tests a configuration without running it: registers once at the server and\n"
                 "closes at once (not while another copy runs it), and connects to the local\n"
                 "service (for udp: checks its address).\n" +
                     std::string(kNameOrId) + exitStatus());
  // The task's name is spelled out here and has to stay equal to kTaskName. The missing time
  // limit, the running on battery and the restart every minute likewise restate settings that
  // TaskXml writes, so a change to those needs one here. The text is the same on every platform,
  // and its last sentence names the unit that the error on other systems points to.
  usages.emplace(
      "install-task",
      "Usage: dovetun-tunnels install-task [--at logon|startup]\n\n"
      "Windows: registers the Task Scheduler task \"Dovetun Tunnels\" of this user, which runs\n"
      "dovetun-tunnels run: at each logon (logon, the default; the user's protected keys\n"
      "open), or at each start of the system before anyone logs on (startup: asks for the\n"
      "user's password, which the Task Scheduler keeps and this program does not). The task\n"
      "has no time limit, starts and runs on battery, and is started again every minute after\n"
      "a failure. Elsewhere the systemd user unit dovetun-tunnels.service does this.\n" +
          exitStatus());
  usages.emplace("uninstall-task",
                 "Usage: dovetun-tunnels uninstall-task\n\n"
                 "Windows: removes the task that install-task registered.\n" +
                     exitStatus());
  // The map is keyed by views, so the lookup needs no string made from command.
  auto found = usages.find(command);
  if (found == usages.end()) return std::nullopt;
  // Copies the text out, since the map and its strings end with this call.
  return found->second;
}

}  // namespace dovetun
