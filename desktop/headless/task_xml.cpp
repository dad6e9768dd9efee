/*
 * Builds the task's definition as one string, joining fixed XML with the few values that vary. The
 * kind of start is decided once and picks both the trigger and the logon type, so the two cannot
 * disagree. The user and the program are the only texts from the caller, and both pass through the
 * escaping before they are put into an element. Nothing here calls the system.
 */
#include "desktop/headless/task_xml.h"

#include <string_view>

namespace dovetun {
namespace {

// Goes over the source once and writes to a separate string, so the ampersand of an inserted
// entity is not escaped again: a&b becomes a&amp;b. Bytes of multi-byte UTF-8 characters never
// equal one of the five and pass unchanged.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A run that fails (every configuration failed, or the file could not be read) is started again
// every minute; the count is the schema's largest.
constexpr std::string_view kRestartInterval = "PT1M";
// At one restart a minute, 999 of them span at least 16 hours and 39 minutes.
constexpr int kRestartCount = 999;

}  // namespace

std::string TaskXml(const TaskDefinition& task) {
  const std::string user = escaped(task.userId);
  // At the system's start nobody is logged on, so there is no interactive token to borrow and the
  // task must log on with a password.
  const bool atLogon = task.start == TaskStart::kLogon;
  // The UserId in the logon trigger limits it to this user; without it anyone's logon would start
  // the task. A boot trigger belongs to no user and has none.
  std::string trigger = atLogon
                            ? "    <LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>" +
                                  user + "</UserId>\n    </LogonTrigger>\n"
                            : "    <BootTrigger>\n      <Enabled>true</Enabled>\n"
                              "    </BootTrigger>\n";
  return R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Runs the Dovetun tunnels flagged for auto-connect (dovetun-tunnels run).</Description>
  </RegistrationInfo>
  <Triggers>
)" + trigger +
         R"(  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>)" +
         user + R"(</UserId>
      <LogonType>)" +
         (atLogon ? "InteractiveToken" : "Password") + R"(</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
    <RestartOnFailure>
      <Interval>)" +
         std::string(kRestartInterval) + R"(</Interval>
      <Count>)" +
         std::to_string(kRestartCount) + R"(</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>)" +
         escaped(task.program) + R"(</Command>
      <Arguments>run</Arguments>
    </Exec>
  </Actions>
</Task>
)";
}

}  // namespace dovetun
