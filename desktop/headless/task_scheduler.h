#pragma once

#include <string>

#include "common/error.h"

namespace dovetun {

// Registers the task xml (see TaskXml) under kTaskName for the current user, replacing a task of
// that name. A password is given for a task that starts at the system's start: the Task
// Scheduler keeps it, this program does not; empty for one that starts at logon. Fails with the
// scheduler's error; where there is no Task Scheduler, with "the Task Scheduler is Windows' own
// ...".
Result<> RegisterTask(const std::string& xml, const std::string& password);

// Removes the task kTaskName; fails with the scheduler's error, also when there is no such task.
Result<> DeleteTask();

// Returns the task kTaskName's XML as the Task Scheduler keeps it.
Result<std::string> RegisteredTaskXml();

// Returns the current user as DOMAIN\user.
Result<std::string> CurrentUserId();

// Returns the full path of the running program.
Result<std::string> ThisProgramPath();

}  // namespace dovetun
