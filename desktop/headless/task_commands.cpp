// install-task and uninstall-task: a Task Scheduler task of the current user that runs
// dovetun-tunnels run, at logon or at the system's start.
#include <iostream>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/key_input.h"
#include "desktop/headless/task_scheduler.h"
#include "desktop/headless/task_xml.h"

namespace dovetun {

int InstallTaskCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {.withValue = {"at"}, .switches = {}});
  if (!parsed) return ReportMisuse("install-task: " + parsed.error().Text());
  if (!parsed->operands.empty()) return ReportMisuse("install-task takes no operands");
  TaskDefinition task;
  if (auto at = parsed->values.find("at"); at != parsed->values.end()) {
    if (at->second == "startup") {
      task.start = TaskStart::kStartup;
    } else if (at->second != "logon") {
      return ReportMisuse("install-task: --at takes logon or startup");
    }
  }
  Result<std::string> user = CurrentUserId();
  if (!user) return ReportFailure("install-task: " + user.error().Text());
  Result<std::string> program = ThisProgramPath();
  if (!program) return ReportFailure("install-task: " + program.error().Text());
  task.userId = *user;
  task.program = *program;

  std::string password;
  if (task.start == TaskStart::kStartup) {
    // Started before anyone logs on, the task logs on with the user's password, which the Task
    // Scheduler keeps: without a logon the user's protected keys would not open.
    Result<std::string> typed =
        ReadKey("Password of " + *user + " (kept by the Task Scheduler, not by this program): ");
    if (!typed) return ReportFailure("install-task: " + typed.error().Text());
    if (typed->empty()) return ReportMisuse("install-task: --at startup needs the password");
    password = std::move(*typed);
  }
  if (Result<> registered = RegisterTask(TaskXml(task), password); !registered) {
    return ReportFailure("install-task: " + registered.error().Text());
  }
  std::cout << "The task \"" << kTaskName << "\" runs dovetun-tunnels run "
            << (task.start == TaskStart::kLogon ? "at each logon of " : "at each start, as ")
            << *user << "; uninstall-task removes it.\n";
  return kExitDone;
}

int UninstallTaskCommand(std::span<const std::string> arguments) {
  if (!arguments.empty()) return ReportMisuse("uninstall-task takes no arguments");
  if (Result<> deleted = DeleteTask(); !deleted) {
    return ReportFailure("uninstall-task: " + deleted.error().Text());
  }
  std::cout << "The task \"" << kTaskName << "\" is removed.\n";
  return kExitDone;
}

}  // namespace dovetun
