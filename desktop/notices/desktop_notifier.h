#pragma once

#include <memory>

#include "desktop/service/notifier.h"

namespace dovetun {

// Returns the desktop's notifier: on Linux a notification of the program's application (which
// RunWindow registers) sent through GIO, and nothing before that application is registered; on
// Windows, for now, a notifier that shows nothing.
std::shared_ptr<Notifier> DesktopNotifier();

}  // namespace dovetun
