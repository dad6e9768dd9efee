#pragma once

#include "desktop/bridge/page_bridge.h"

namespace dovetun {

// Registers the log view's two operations, over the configurations' log files in LogFolder():
// ReadLog (a configuration's id, and optionally a cursor: answers the last lines before it, or
// before the end, as {"text", "start", "end", "at_start"}) and FollowLog (an id and a cursor:
// answers the lines written since as {"text", "end", "skipped"}, skipped when more came than one
// answer carries). Cursors are LogCursor's text. An id that names no log file, or a cursor that
// is not one, rejects; a log not begun yet reads as empty. Text is whole lines, ill-formed UTF-8
// as U+FFFD.
void RegisterLogOperations(PageBridge& bridge);

}  // namespace dovetun
