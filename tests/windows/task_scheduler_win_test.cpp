// install-task's registration with the Task Scheduler: the task read back has the settings of an
// unattended run, and is removed again. Wine's scheduler runs nothing and reads back only part of
// what it was given (no triggers, restart or action): those are checked in the XML as written
// (tests/desktop/headless/task_xml_test.cpp); on Windows they are read back too.
#include <gtest/gtest.h>

#include <string>

#include "desktop/headless/task_scheduler.h"
#include "desktop/headless/task_xml.h"
#include "tests/windows/under_wine.h"

namespace dovetun {
namespace {

TEST(TaskSchedulerWindowsTest, RegistersReadsBackAndRemovesTheTask) {
  Result<std::string> user = CurrentUserId();
  ASSERT_TRUE(user) << user.error().Text();
  Result<std::string> program = ThisProgramPath();
  ASSERT_TRUE(program) << program.error().Text();
  ASSERT_TRUE(program->ends_with(".exe")) << *program;

  Result<> registered = RegisterTask(TaskXml({.userId = *user, .program = *program}), "");
  ASSERT_TRUE(registered) << registered.error().Text();
  Result<std::string> xml = RegisteredTaskXml();
  ASSERT_TRUE(xml) << xml.error().Text();
  for (const char* setting : {"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                              "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                              "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                              "<StartWhenAvailable>true</StartWhenAvailable>"}) {
    EXPECT_NE(xml->find(setting), std::string::npos) << setting << "\n" << *xml;
  }
  if (!testing::UnderWine()) {
    for (const std::string& setting :
         {std::string("<LogonTrigger>"), std::string("<Interval>PT1M</Interval>"), *program}) {
      EXPECT_NE(xml->find(setting), std::string::npos) << setting << "\n" << *xml;
    }
  }

  Result<> deleted = DeleteTask();
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_FALSE(RegisteredTaskXml());
  EXPECT_FALSE(DeleteTask());
}

}  // namespace
}  // namespace dovetun
