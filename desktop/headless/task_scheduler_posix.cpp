/*
 * Fails each of the five task functions with the same error, which points to the systemd user
 * unit, without looking at their arguments, so a caller gets a Result here just as on Windows.
 */
#include "desktop/headless/task_scheduler.h"

namespace dovetun {
namespace {

Error notHere() {
  return Error(
      "the Task Scheduler is Windows' own; here the systemd user unit dovetun-tunnels.service "
      "runs the configurations flagged for auto-connect (see man dovetun-tunnels)");
}

}  // namespace

Result<> RegisterTask(const std::string&, const std::string&) { return Fail(notHere()); }
Result<> DeleteTask() { return Fail(notHere()); }
Result<std::string> RegisteredTaskXml() { return Fail(notHere()); }
Result<std::string> CurrentUserId() { return Fail(notHere()); }
Result<std::string> ThisProgramPath() { return Fail(notHere()); }

}  // namespace dovetun
