// The Task Scheduler task that install-task registers: its settings as the XML states them.
#include "desktop/headless/task_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovetun {
namespace {

TEST(TaskXmlTest, StatesTheSettingsOfAnUnattendedRun) {
  struct Case {
    TaskStart start;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> always = {
      "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
      "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
      "<StopOnIdleEnd>false</StopOnIdleEnd>",
      "<RestartOnFailure>\n      <Interval>PT1M</Interval>",
      "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
      "<StartWhenAvailable>true</StartWhenAvailable>",
      "<UserId>PI\\ana &amp; bo</UserId>",
      "<Command>C:\\Users\\ana &amp; bo\\dovetun-tunnels.exe</Command>",
      "<Arguments>run</Arguments>",
  };
  const Case cases[] = {
      {TaskStart::kLogon,
       {"<LogonTrigger>", "<LogonType>InteractiveToken</LogonType>"},
       {"<BootTrigger>", "Password"}},
      {TaskStart::kStartup,
       {"<BootTrigger>", "<LogonType>Password</LogonType>"},
       {"<LogonTrigger>", "InteractiveToken"}},
  };
  for (const Case& c : cases) {
    std::string xml = TaskXml({.start = c.start,
                               .userId = "PI\\ana & bo",
                               .program = "C:\\Users\\ana & bo\\dovetun-tunnels.exe"});
    EXPECT_TRUE(
        xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\""));
    for (const std::string& text : always) EXPECT_NE(xml.find(text), std::string::npos) << text;
    for (const std::string& text : c.present) EXPECT_NE(xml.find(text), std::string::npos) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(xml.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dovetun
