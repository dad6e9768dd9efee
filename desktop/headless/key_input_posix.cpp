#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/os_error.h"
#include "desktop/headless/key_input.h"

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

// Reads up to a line end or the end of input, a byte at a time so nothing after the line is
// taken from a shared input.
Result<std::string> readLine() {
  std::string line;
  bool any = false;
  while (true) {
    char byte = 0;
    ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Fail(OsError("read the key", errno));
    if (count == 0) break;
    any = true;
    if (byte == '\n') break;
    line += byte;
  }
  if (!any) return Fail("no key on standard input");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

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
