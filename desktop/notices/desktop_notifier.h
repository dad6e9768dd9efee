#pragma once

#include <functional>
#include <memory>
#include <string>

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

// Shows the desktop notifier's notices through show from now on, where the program has an icon
// of its own that carries them (the tray's); a notice that show refuses (returns false) takes
// the notifier's own way. On Linux, where notices never need an icon, it is never called.
void ShowNoticesThrough(
    std::function<bool(const std::string& title, const std::string& body)> show);

}  // namespace dovetun
