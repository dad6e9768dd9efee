// The real program under Xvfb: a configuration flagged for start-up against the test relay
// server registers, its card shows it running, the card's stop button stops it, and closing the
// window ends the process with status 0 while a run is live. Screenshots land in the test's
// folder (shot-*.png) for a look by eye.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_relay_server/relay_server.h"
#include "tests/program/fake_notification_server.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The machine may be busy building; the program needs a few seconds to show its page.
constexpr auto kPatience = 90s;

constexpr unsigned long kDangerRed = 0xc62828;     // the stop button
constexpr unsigned long kSuccessGreen = 0x2e7d32;  // the start button
constexpr unsigned long kRunningBadge = 0xe8f5e9;  // the "running" badge's background
constexpr unsigned long kWaitingBadge = 0xe3f2fd;  // the "waiting" badge's background

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  int count = 0;
  int CenterX() const { return (left + right) / 2; }
  int CenterY() const { return (top + bottom) / 2; }
};

// The runtime folder of every program that the tests start, made once: the web view's helpers
// keep their sockets there and find a second folder of a later program's amiss.
const fs::path& RuntimeFolder() {
  struct Folder {
    Folder() {
      std::string pattern = (fs::temp_directory_path() / "dovetun-program-runtime-XXXXXX").string();
      path = mkdtemp(pattern.data());
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static const Folder folder;
  return folder.path;
}

// The file where the program of pid publishes its runs.
fs::path RunsFileOf(pid_t pid) {
  return RuntimeFolder() / "dovetun-client" / ("run-" + std::to_string(pid) + ".json");
}

// Polls condition every 50 ms for up to 10 s; returns whether it became true.
bool Eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !condition();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The program, started with its own folders and environment.
class Program {
 public:
  Program(const fs::path& home, bool withDisplay) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string variable = *entry;
      for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                               "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=", "DISPLAY=",
                               "WAYLAND_DISPLAY="}) {
        if (variable.starts_with(name)) variable.clear();
      }
      if (!variable.empty()) variables.push_back(variable);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    variables.push_back("XDG_RUNTIME_DIR=" + RuntimeFolder().string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    if (withDisplay && std::getenv("DISPLAY") != nullptr) {
      variables.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    stderrPath = home / "program-stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(DOVETUN_CLIENT_PATH), nullptr};
    int spawned = posix_spawn(&pid, DOVETUN_CLIENT_PATH, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid = -1;
    pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  }

  ~Program() {
    if (pid > 0 && !status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) close(pidfd);
  }

  bool Started() const { return pid > 0 && pidfd >= 0; }
  pid_t Pid() const { return pid; }
  void Signal(int signalNumber) const { kill(pid, signalNumber); }

  // Waits for the process to end; returns its wait status, none after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    pollfd event{pidfd, POLLIN, 0};
    if (poll(&event, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) != pid) return std::nullopt;
    status = waitStatus;
    return status;
  }

  std::string Stderr() const {
    std::ifstream file(stderrPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<int> status;
  fs::path stderrPath;
};

// The Xvfb display: finds the program's window, reads its pixels, clicks and closes it.
class Screen {
 public:
  Screen() : display(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display != nullptr) XCloseDisplay(display);
  }
  bool Open() const { return display != nullptr; }

  // Waits for FindWindow to find the window, kPatience at most.
  std::optional<Window> WaitForWindow(pid_t pid, const std::string& title) {
    std::optional<Window> window;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         !window && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
      window = FindWindow(pid, title);
    }
    return window;
  }

  // The viewable top-level window of pid titled title, if there is one.
  std::optional<Window> FindWindow(pid_t pid, const std::string& title) {
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned int index = 0; index < count && !found; ++index) {
      auto windowPid = cardinalProperty(children[index], pidAtom);
      XWindowAttributes attributes;
      if (!windowPid || static_cast<pid_t>(*windowPid) != pid ||
          !XGetWindowAttributes(display, children[index], &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      char* name = nullptr;
      if (XFetchName(display, children[index], &name) && name != nullptr) {
        if (title == name) found = children[index];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  XWindowAttributes Attributes(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return attributes;
  }

  bool HasIcon(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    bool has = XGetWindowProperty(display, window, icon, 0, 2, False, XA_CARDINAL, &type, &format,
                                  &items, &after, &data) == Success &&
               items == 2;
    if (data != nullptr) XFree(data);
    return has;
  }

  // The bounding box of the window's pixels of exactly colour.
  Box Find(Window window, unsigned long colour) {
    XWindowAttributes attributes = Attributes(window);
    Box box{attributes.width, attributes.height, -1, -1, 0};
    XImage* image =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return box;
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        if ((XGetPixel(image, x, y) & 0xffffff) != colour) continue;
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
        ++box.count;
      }
    }
    XDestroyImage(image);
    return box;
  }

  // Waits until colour covers at least minimum pixels of the window (or none, for 0).
  std::optional<Box> WaitFor(Window window, unsigned long colour, int minimum) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      Box box = Find(window, colour);
      if (minimum == 0 ? box.count == 0 : box.count >= minimum) return box;
      std::this_thread::sleep_for(200ms);  // the page redraws on its own timer
    }
    return std::nullopt;
  }

  // Clicks at a point of the window, then moves the pointer off it so nothing shows hovered.
  void Click(Window window, int x, int y) {
    std::string command = "xdotool mousemove --window " + std::to_string(window) + " " +
                          std::to_string(x) + " " + std::to_string(y) + " click 1 mousemove 0 0";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Asks the window to close, as a window manager's close button does.
  void Close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }

  static void Shoot(const std::string& name) {
    std::string command = "import -window root " + (fs::current_path() / name).string();
    // A screenshot only helps to look into a failure; a test does not fail for want of one.
    if (std::system(command.c_str()) != 0) std::cerr << "no screenshot: " << command << '\n';
  }

 private:
  std::optional<unsigned long> cardinalProperty(Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && items == 1) {
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  Display* display;
};

// A home folder of the program's own, removed at the end; with a relay server, its configuration
// file holds one flagged configuration on that server.
class ProgramHome {
 public:
  ProgramHome() {
    std::string pattern = (fs::temp_directory_path() / "dovetun-program-XXXXXX").string();
    path = mkdtemp(pattern.data());
    fs::create_directories(path / "config" / "dovetun-client");
  }
  explicit ProgramHome(const dovetun::testing::RelayServer& relay) : ProgramHome() {
    writeConfig(relay);
  }
  ~ProgramHome() { fs::remove_all(path); }
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  const fs::path& Path() const { return path; }

 private:
  void writeConfig(const dovetun::testing::RelayServer& relay) {
    std::ofstream(path / "config" / "dovetun-client" / "config.json") << R"([
  {
    "id": "00112233445566ff",
    "name": "program test",
    "server_addr": ")" << relay.ControlAddress() << R"(",
    "tunnel_addr": ")" << relay.TunnelPort() << R"(",
    "local_addr": "127.0.0.1:9",
    "subdomain": "demo",
    "proto": "tcp",
    "proxy_port": "18080",
    "auth": "",
    "auto_start": true,
    "status": "stopped"
  }
])";
  }

  fs::path path;
};

TEST(Program, RunsStopsAndClosesFromTheWindow) {
  Screen screen;
  ASSERT_TRUE(screen.Open()) << "needs a display: run under xvfb-run";
  dovetun::testing::RelayServer relay;
  ProgramHome home(relay);

  Program program(home.Path(), /*withDisplay=*/true);
  ASSERT_TRUE(program.Started());

  // The flagged configuration registers at start-up.
  auto registration = relay.WaitRegistration(kPatience);
  ASSERT_TRUE(registration.has_value()) << program.Stderr();
  EXPECT_EQ(*registration, "|demo|tcp|18080");

  std::optional<Window> window = screen.WaitForWindow(program.Pid(), "Dovetun Client");
  ASSERT_TRUE(window.has_value()) << "no window shown; " << program.Stderr();
  XWindowAttributes attributes = screen.Attributes(*window);
  EXPECT_EQ(attributes.width, 800);
  EXPECT_EQ(attributes.height, 600);
  EXPECT_TRUE(screen.HasIcon(*window));

  // The card shows it running: the green badge and the red stop button.
  auto stop = screen.WaitFor(*window, kDangerRed, 300);
  Screen::Shoot("shot-1-running.png");
  ASSERT_TRUE(stop.has_value()) << "no stop button";
  EXPECT_TRUE(screen.WaitFor(*window, kRunningBadge, 200).has_value()) << "no running badge";

  // Its stop button stops it: the control connection ends and the card offers start again.
  screen.Click(*window, stop->CenterX(), stop->CenterY());
  EXPECT_TRUE(relay.WaitControlEnded(kPatience));
  auto start = screen.WaitFor(*window, kSuccessGreen, 300);
  Screen::Shoot("shot-2-stopped.png");
  ASSERT_TRUE(start.has_value()) << "no start button after stop";
  EXPECT_EQ(screen.Find(*window, kDangerRed).count, 0);

  // Started again from its card, then the window is closed while it runs.
  screen.Click(*window, start->CenterX(), start->CenterY());
  ASSERT_TRUE(relay.WaitRegistration(kPatience).has_value());
  ASSERT_TRUE(screen.WaitFor(*window, kDangerRed, 300).has_value());
  Screen::Shoot("shot-3-running-again.png");
  fs::path runsFile = RunsFileOf(program.Pid());
  EXPECT_TRUE(Eventually([&] { return fs::exists(runsFile); })) << "its runs are published";
  screen.Close(*window);
  auto status = program.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after its window was closed";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.Stderr();
  EXPECT_FALSE(fs::exists(runsFile)) << "the runs file goes at a normal close";
}

// SIGTERM (a logout, a shutdown) ends the program as a close of its window does: status 0, and
// its runs file is gone.
TEST(Program, EndsTidilyAtSigterm) {
  Screen screen;
  ASSERT_TRUE(screen.Open()) << "needs a display: run under xvfb-run";
  dovetun::testing::RelayServer relay;
  ProgramHome home(relay);
  Program program(home.Path(), /*withDisplay=*/true);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(relay.WaitRegistration(kPatience).has_value()) << program.Stderr();
  fs::path runsFile = RunsFileOf(program.Pid());
  ASSERT_TRUE(Eventually([&] { return fs::exists(runsFile); })) << program.Stderr();
  program.Signal(SIGTERM);
  auto status = program.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.Stderr();
  EXPECT_FALSE(fs::exists(runsFile));
}

// Run on a private session bus (dbus-run-session) where the test's own server takes the
// notifications: a run that was up and then lost its server brings a notice with the
// configuration's name and the error, sent for the program's desktop entry.
TEST(ProgramNotice, AFailedRunIsNotifiedOnTheSessionBus) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a private session bus: run under dbus-run-session";
  }
  FakeNotificationServer notices;
  ASSERT_TRUE(notices.Ready()) << "the notification name is taken or the bus unreachable";
  dovetun::testing::RelayServer relay;
  ProgramHome home(relay);

  Program program(home.Path(), /*withDisplay=*/true);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(relay.WaitRegistration(kPatience).has_value()) << program.Stderr();
  relay.CloseControl();

  auto notice = notices.WaitNotice(kPatience);
  ASSERT_TRUE(notice.has_value()) << program.Stderr();
  EXPECT_EQ(notice->summary, "program test");
  // The explanation leads, the error's own text follows.
  EXPECT_EQ(notice->body, "连接被服务器关闭。\nEOF");
  EXPECT_EQ(notice->desktopEntry, "org.dovetun.Client");
  EXPECT_EQ(notices.WaitNotice(1s), std::nullopt) << "one failure, one notice";
}

// Run in a network namespace with only loopback (in_own_network.sh), where the desktop's network
// monitor reports no network: the flagged configuration waits and its card says so, and it
// registers as soon as a default route appears.
TEST(ProgramOffline, AutoConnectWaitsForTheNetwork) {
  if (std::getenv("DOVETUN_OWN_NETNS") == nullptr) {
    GTEST_SKIP() << "needs a network namespace of its own: run under in_own_network.sh";
  }
  Screen screen;
  ASSERT_TRUE(screen.Open()) << "needs a display: run under xvfb-run";
  dovetun::testing::RelayServer relay;
  ProgramHome home(relay);

  Program program(home.Path(), /*withDisplay=*/true);
  ASSERT_TRUE(program.Started());
  std::optional<Window> window = screen.WaitForWindow(program.Pid(), "Dovetun Client");
  ASSERT_TRUE(window.has_value()) << "no window shown; " << program.Stderr();
  auto waiting = screen.WaitFor(*window, kWaitingBadge, 200);
  Screen::Shoot("shot-offline-waiting.png");
  ASSERT_TRUE(waiting.has_value()) << "no waiting badge";
  EXPECT_EQ(relay.WaitRegistration(0ms), std::nullopt);

  // An interface that drops everything, with a default route through it, reads as a network.
  if (std::system("ip link add i0 type ifb 2>/dev/null") != 0) {
    GTEST_SKIP() << "no ifb interfaces here";
  }
  ASSERT_EQ(std::system("ip link set i0 up && ip addr add 10.254.0.1/24 dev i0 && "
                        "ip route add default dev i0"),
            0);
  ASSERT_TRUE(relay.WaitRegistration(kPatience).has_value()) << program.Stderr();
  EXPECT_TRUE(screen.WaitFor(*window, kRunningBadge, 200).has_value()) << "no running badge";
  EXPECT_TRUE(screen.WaitFor(*window, kWaitingBadge, 0).has_value()) << "still waiting";
  Screen::Shoot("shot-online-running.png");
}

TEST(Program, EndsWithAFatalErrorWithoutADisplay) {
  ProgramHome home;
  Program program(home.Path(), /*withDisplay=*/false);
  ASSERT_TRUE(program.Started());
  auto status = program.WaitExit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(program.Stderr(), "cannot open display\n");
}

}  // namespace
