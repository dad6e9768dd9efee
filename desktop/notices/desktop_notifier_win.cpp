#include "desktop/notices/desktop_notifier.h"

namespace dovetun {

std::shared_ptr<Notifier> DesktopNotifier() { return SilentNotifier(); }

}  // namespace dovetun
