#pragma once

#include <string>

namespace dovetun {

// When the scheduled task of install-task starts dovetun-tunnels run.
enum class TaskStart {
  kLogon,    // at the user's logon, with the logon's own token (the user's DPAPI keys open)
  kStartup,  // at the system's start, logged on with the user's stored password
};

struct TaskDefinition {
  TaskStart start = TaskStart::kLogon;
  std::string userId;   // DOMAIN\user, UTF-8
  std::string program;  // the full path of dovetun-tunnels.exe, UTF-8
};

// The task's name in the Task Scheduler's root folder.
inline constexpr const char* kTaskName = "Dovetun Tunnels";

// Returns the Task Scheduler's XML (schema 1.2; UTF-8 text that declares UTF-16, the encoding the
// scheduler is given it in) of a task that
// runs "<program> run" for userId: no time limit (PT0S), started and kept on battery, started late
// when its time was missed, started again every minute after a failure, one instance at a time.
std::string TaskXml(const TaskDefinition& task);

}  // namespace dovetun
