#include "desktop/window/file_chooser.h"

namespace dovetun {

// This build has no window, so the page has no file chooser.
std::shared_ptr<FileChooser> DesktopFileChooser() { return nullptr; }

}  // namespace dovetun
