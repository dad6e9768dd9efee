#pragma once

#include "common/error.h"

namespace dovetun {

// Returns whether the program is set to start at the user's login. Reports no failure.
bool IsLaunchAtLoginEnabled();
// Sets (true) or removes (false) the program's start at login; the error carries the operating
// system's text, including when there is nothing to remove. On Linux it refuses to set it, and
// writes nothing, when the program's path contains "%" or is not valid UTF-8: the desktop's
// autostart cannot start such a program.
Result<> SetLaunchAtLogin(bool enabled);

// Returns whether this process was started by the session's login start. On Linux: the session
// manager's autostart gave it DESKTOP_AUTOSTART_ID, or systemd's autostart unit
// (app-…@autostart.service) runs it. On Windows it cannot tell (the Run key passes nothing) and
// returns false.
bool StartedByLoginStart();

}  // namespace dovetun
