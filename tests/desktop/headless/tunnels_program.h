#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dovetun::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Polls condition every 10 ms for up to timeout; returns whether it became true.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One run of dovetun-tunnels on the folders under home (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, XDG_STATE_HOME; the runtime folder's name is runtime),
// with no session bus, so keys are sealed with the key file there. Standard input is the given
// text, or the terminal at terminalPath; standard output and error go to files under home, or
// standard error to errDescriptor when one is given.
class TunnelsProgram {
 public:
  struct Ended {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
  };

  TunnelsProgram(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                 const std::string& input = "", const std::string& terminalPath = "",
                 int errDescriptor = -1, const std::string& runtime = "runtime")
      : home(home) {
    static int runs = 0;
    std::string tag = std::to_string(++runs);
    inPath = home / ("stdin-" + tag);
    outPath = home / ("stdout-" + tag);
    errPath = home / ("stderr-" + tag);
    std::ofstream(inPath, std::ios::binary) << input;

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string variable = *entry;
      bool replaced = false;
      for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=",
                               "XDG_STATE_HOME=", "DBUS_SESSION_BUS_ADDRESS="}) {
        replaced = replaced || variable.starts_with(name);
      }
      if (!replaced) variables.push_back(variable);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_RUNTIME_DIR=" + (home / runtime).string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv = {DOVETUN_TUNNELS_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    for (std::string& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminalPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalPath.c_str(),
                                       O_RDWR | O_NOCTTY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errDescriptor >= 0) {
      posix_spawn_file_actions_adddup2(&actions, errDescriptor, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), envp.data()) !=
        0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~TunnelsProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  TunnelsProgram(const TunnelsProgram&) = delete;
  TunnelsProgram& operator=(const TunnelsProgram&) = delete;

  bool Started() const { return pid > 0; }
  int Pid() const { return pid; }
  std::string Err() const { return ReadFile(errPath); }
  std::string Out() const { return ReadFile(outPath); }
  void Signal(int signalNumber) const { kill(pid, signalNumber); }

  // Waits for the program to end; none when it is still running after timeout.
  std::optional<Ended> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int waitStatus = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &waitStatus, WNOHANG) == pid; }, timeout);
    if (!ended) return std::nullopt;
    pid = -1;
    Ended result;
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
  }

 private:
  std::filesystem::path home, inPath, outPath, errPath;
  pid_t pid = -1;
};

// Runs the program to its end; status -1 when it did not end within 20 s.
inline TunnelsProgram::Ended RunToEnd(const std::filesystem::path& home,
                                      const std::vector<std::string>& arguments,
                                      const std::string& input = "") {
  TunnelsProgram program(home, arguments, input);
  return program.Wait().value_or(TunnelsProgram::Ended{});
}

}  // namespace dovetun::testing
