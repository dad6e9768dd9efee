#pragma once

#include <memory>

#include "desktop/network/sleep_monitor.h"

namespace dovetun {

// Returns the system's reports of resumes from sleep: logind's PrepareForSleep signal on the
// system bus on Linux (listened to on a thread of its own), power broadcasts on Windows. Where
// neither can be had, a monitor that never reports one.
std::shared_ptr<SleepMonitor> SystemSleepMonitor();

}  // namespace dovetun
