#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/bridge/page_bridge.h"

namespace dovetun {

// The desktop's own file chooser: GTK's native chooser on Linux, the shell's file dialogs on
// Windows.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Asks for a file to write, offering suggestedName; blocks the calling thread (a page call's,
  // never the window's main thread) until the user answers. Returns the chosen path, none when
  // the user cancelled; fails with the system's text.
  virtual Result<std::optional<std::filesystem::path>> ChooseToSave(
      std::string_view suggestedName) = 0;
  // As ChooseToSave, for a file to read.
  virtual Result<std::optional<std::filesystem::path>> ChooseToOpen() = 0;
};

// Returns this platform's chooser; null where the program has no window.
std::shared_ptr<FileChooser> DesktopFileChooser();

// The largest file OpenTextFile reads: far beyond any export of configurations.
inline constexpr std::uintmax_t kMaxOpenedTextBytes = 64 * 1024 * 1024;

// Registers SaveTextFile (a suggested name and the text: writes the text to the chosen file,
// answering its path, or null when cancelled) and OpenTextFile (answers the chosen file's text,
// or null when cancelled; a file larger than kMaxOpenedTextBytes or one that cannot be read
// rejects with why).
void RegisterFileOperations(PageBridge& bridge, std::shared_ptr<FileChooser> chooser);

}  // namespace dovetun
