#include "desktop/headless/key_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/os_error.h"
#include "desktop/headless/key_line.h"

namespace dovetun {
namespace {

// The terminal's settings while echo is off, so a signal can turn echo back on before the
// program ends.
termios savedTerminal;

void restoreEchoAndDie(int signalNumber) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

Result<std::optional<char>> readByte() {
  while (true) {
    char byte = 0;
    ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Fail(OsError("read the key", errno));
    if (count == 0) return std::nullopt;
    return byte;
  }
}

Result<std::string> readLine() { return ReadKeyLine(readByte); }

}  // namespace

Result<std::string> ReadKey(std::string_view prompt) {
  if (isatty(STDIN_FILENO) == 0) return readLine();

  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return Fail(OsError("read the terminal's settings", errno));
  }
  termios silent = savedTerminal;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  silent.c_lflag |= ECHONL;
  auto oldInterrupt = std::signal(SIGINT, restoreEchoAndDie);
  auto oldTerminate = std::signal(SIGTERM, restoreEchoAndDie);
  auto oldHangUp = std::signal(SIGHUP, restoreEchoAndDie);
  Result<std::string> line;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
    line = Fail(OsError("turn off the terminal's echo", errno));
  } else {
    // Only now: what is typed after the prompt must be neither echoed nor flushed away.
    (void)!write(STDERR_FILENO, prompt.data(), prompt.size());
    line = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  }
  std::signal(SIGINT, oldInterrupt);
  std::signal(SIGTERM, oldTerminate);
  std::signal(SIGHUP, oldHangUp);
  return line;
}

}  // namespace dovetun
