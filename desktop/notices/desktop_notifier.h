#pragma once

#include <memory>

#include "desktop/notices/notifier.h"

namespace dovetun {

// Returns the desktop's notifier: on Linux a notification of the program's application (which
// RunWindow registers) sent through GIO, and nothing before that application is registered; on
// Windows a balloon of the program's icon in the notification area.
std::shared_ptr<Notifier> DesktopNotifier();

// Takes away what the program still shows of its notices before it exits (on Windows the
// notification-area icon); the desktop notifier shows nothing afterwards. Does nothing on Linux,
// where notices outlive the program in the desktop's own list.
void WithdrawDesktopNotices();

}  // namespace dovetun
