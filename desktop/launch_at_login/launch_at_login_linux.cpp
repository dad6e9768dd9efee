#include "desktop/launch_at_login/launch_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/os_error.h"
#include "desktop/store/config_folder.h"
#include "desktop/store/file_io.h"
#include "desktop/store/utf8.h"

// Login start through the XDG autostart folder: a desktop entry named for the program, whose
// Exec is the running executable's full path in double quotes.

namespace dovetun {
namespace {

std::filesystem::path autostartEntryPath() {
  return UserConfigFolder() / "autostart" / "dovetun-client.desktop";
}

// The file is a desktop entry when its first group is [Desktop Entry]; it is hidden when that
// group sets Hidden=true.
bool isShownDesktopEntry(const std::string& content) {
  bool isEntry = false;  // the first group is [Desktop Entry]
  bool inEntry = false;
  bool sawGroup = false;
  bool hidden = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      inEntry = !sawGroup && line == "[Desktop Entry]";
      isEntry = isEntry || inEntry;
      sawGroup = true;
      continue;
    }
    if (!sawGroup) return false;
    if (!inEntry) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto trim = [](std::string_view text) {
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      return text;
    };
    if (trim(line.substr(0, equals)) == "Hidden") hidden = trim(line.substr(equals + 1)) == "true";
  }
  return isEntry && !hidden;
}

// Quotes a path as one argument of Exec: inside double quotes ", `, $ and \ take a backslash,
// and the value's own escaping then doubles every backslash. The path holds no percent sign.
std::string execValue(const std::string& path) {
  std::string quoted = "\"";
  for (char character : path) {
    if (character == '"' || character == '`' || character == '$' || character == '\\') {
      quoted += '\\';
    }
    quoted += character;
  }
  quoted += '"';
  std::string value;
  for (char character : quoted) {
    if (character == '\\') {
      value += "\\\\";
    } else if (character == '\n') {
      value += "\\n";
    } else {
      value += character;
    }
  }
  return value;
}

Result<std::string> executablePath() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return Fail(OsError(errno));
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Errors carry the system's text alone, as the page shows them.
Error systemText(const Error& error) {
  return error.Code() ? OsError(error.Code().value()) : error;
}

}  // namespace

bool IsLaunchAtLoginEnabled() {
  auto content = ReadWholeFile(autostartEntryPath());
  return content && isShownDesktopEntry(*content);
}

Result<> SetLaunchAtLogin(bool enabled) {
  std::filesystem::path entry = autostartEntryPath();
  if (!enabled) {
    if (unlink(entry.c_str()) != 0) return Fail(OsError(errno));
    return {};
  }
  std::string executable = DOVETUN_TRY(executablePath());
  // The session's autostart (GLib) looks for the program before it expands "%%" to "%", so it
  // never finds a program whose path has one; and an entry holds UTF-8 text only.
  if (executable.find('%') != std::string::npos) {
    return Fail("the desktop's autostart cannot start a program whose path contains \"%\": " +
                executable);
  }
  if (std::string readable = ReplaceInvalidUtf8(executable); readable != executable) {
    return Fail("the desktop's autostart cannot start a program whose path is not valid UTF-8: " +
                readable);
  }
  if (auto made = MakeFolders(entry.parent_path()); !made) return Fail(systemText(made.error()));
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Dovetun Client\n"
      "Exec=" +
      execValue(executable) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto written = WriteFileAtomically(entry, content); !written) {
    return Fail(systemText(written.error()));
  }
  return {};
}

}  // namespace dovetun

namespace dovetun {

bool StartedByLoginStart() {
  // GTK takes DESKTOP_AUTOSTART_ID out of the environment before main, so it is read from the
  // environment the process started with. Both are files of the kernel's, whose size reads as 0:
  // read to their end.
  std::ifstream environment("/proc/self/environ");
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    if (entry.starts_with("DESKTOP_AUTOSTART_ID=") &&
        entry.size() > std::string_view("DESKTOP_AUTOSTART_ID=").size())
      return true;
  }
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.find("@autostart.service") != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovetun
