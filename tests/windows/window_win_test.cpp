// The Windows window shell's own logic, in a real Win32 window, against the fake web view of
// fake_webview/ (wine has no WebView2 runtime).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window/page_host_win.h"
#include "desktop/window/webview2/com_win.h"
#include "desktop/window/webview_window_win.h"
#include "tests/windows/child_process.h"
#include "tests/windows/fake_webview/fake_webview.h"

namespace dovetun {
namespace {

using testing::FakeWebView;
using testing::WebViewRecord;
using Json = nlohmann::json;

// BrowserProcessFailure sets this for its child as "kind:times"; in an ordinary run it is unset
// and CrashChild skips. The parent spells the same name in a wide literal, so the two change
// together.
constexpr const char* kCrashChildVariable = "DOVETUN_TEST_CRASH_CHILD";

// One static map, so the reference stays good for the shell's thread and for every test in the
// process. ServesThePageFromMemoryWithItsTypes compares these contents and types literally; a
// change here needs the same change there.
const PageFiles& testFiles() {
  static const PageFiles files = {
      {"index.html", {"<!doctype html><p>page</p>", "text/html"}},
      {"style.css", {"p { color: black; }", "text/css"}},
      {"app.js", {"'use strict';", "text/javascript"}},
  };
  return files;
}

// Nothing is put between the origin and the path, so page(L"") is the bare origin.
std::wstring page(const wchar_t* path) { return std::wstring(kPageOrigin) + path; }

// Whole entries are compared, so a call recorded with an argument must be given with it, such as
// "Navigate:" followed by the full address.
bool contains(const std::vector<std::wstring>& calls, const std::wstring& call) {
  for (const auto& c : calls) {
    if (c == call) return true;
  }
  return false;
}

// Runs the shell over a fake web view on a window thread of its own, with a bridge of three
// operations and a start-up hook that both note the thread they run on.
class ShellRun : public ::testing::Test {
 protected:
  // Registers both operations before any test starts the window thread. Echo notes its thread and
  // Fail does not: RejectsMalformedCallsAndIgnoresOtherPages relies on this, since its closing
  // Fail call must leave operationThread at 0.
  void SetUp() override {
    bridge.Register("Echo", {ArgType::kString}, [this](const PageBridge::Json& args) {
      operationThread = GetCurrentThreadId();
      return Result<PageBridge::Json>(args[0]);
    });
    bridge.Register("Fail", {}, [](const PageBridge::Json&) -> Result<PageBridge::Json> {
      return Fail("it went wrong");
    });
  }

  // The whole run, window and message loop included, happens on windowThread, while the test's
  // thread drives it through the fake and posted messages. The settings are read on that thread,
  // so a test changes them before it starts the run.
  void start() {
    windowThread = std::thread([this] {
      // Assigned when the shell returns, so an empty result means that the run has not ended.
      result = RunWebViewWindow(
          settings, testFiles(),
          [this](ContextPtr) {
            hookThread = GetCurrentThreadId();
            ++hookCalls;
          },
          bridge, fake.Factory());
    });
  }

  // Starts the shell and waits until it has navigated to the start page.
  void startAndWaitForNavigation() {
    start();
    // Navigate is recorded when the navigation begins, not when it completes. Tests that need a
    // shown window or a finished page wait further, for IsWindowVisible or navigationsCompleted.
    ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& record) {
      return contains(record.calls, std::wstring(L"Navigate:") + kStartPage);
    })) << "no navigation";
  }

  // Closes the window as its close button does; the run must end with success.
  void closeAndJoin() {
    // A test may close or join by itself first; TearDown's second call then finds nothing joinable
    // and returns.
    if (!windowThread.joinable()) return;
    // The close is posted, so the window's own thread handles it in its message loop. Without a
    // window there is nothing to close, and the join waits for the shell to return by itself.
    HWND window = fake.Record().parent;
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    windowThread.join();
  }

  void TearDown() override {
    // The join comes first: only after it is the result complete and fit to be read from this
    // thread. Each test of this fixture must therefore have started a run, or the result is empty
    // and the test fails.
    closeAndJoin();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().Text();
  }

  // The answers posted to the page, by call id.
  std::map<int, Json> answersById() {
    // Keyed by id because answers may arrive in another order than their calls. A second answer to
    // the same id would replace the first, and an answer without an integer id throws here.
    std::map<int, Json> answers;
    for (const std::wstring& text : fake.Record().answers) {
      Json answer = Json::parse(Narrow(text));
      answers[answer["id"].get<int>()] = answer;
    }
    return answers;
  }

  WindowSettings settings{.title = "Dovetun Client", .width = 800, .height = 600};
  PageBridge bridge;
  FakeWebView fake;
  std::thread windowThread;
  // Written by the window thread and read after joining it.
  std::optional<Result<>> result;
  // These three are written on the shell's threads and read by the test, hence atomic. No thread
  // has the id 0, so 0 means that the operation or the hook has not run.
  std::atomic<DWORD> operationThread{0};
  std::atomic<DWORD> hookThread{0};
  std::atomic<int> hookCalls{0};
};

TEST_F(ShellRun, StaysHiddenUntilTheFirstNavigationCompletesThenShowsCentredAtItsSize) {
  // Holds the completion back until CompleteNavigation below, which leaves time to see that the
  // window exists but is still hidden.
  fake.completeNavigationAtOnce = false;
  startAndWaitForNavigation();
  WebViewRecord record = fake.Record();
  HWND window = record.parent;
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  wchar_t title[64];
  GetWindowTextW(window, title, 64);
  EXPECT_STREQ(title, L"Dovetun Client");

  fake.CompleteNavigation();
  for (int i = 0; i < 100 && !IsWindowVisible(window); ++i) Sleep(50);
  ASSERT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(IsIconic(window));
  EXPECT_FALSE(IsZoomed(window));

  // 800 by 600 device-independent pixels at the window's DPI, centred on the monitor's work area.
  HDC screen = GetDC(nullptr);
  // At 96 dots per inch the outer size is 800 by 600; at 120 it is MulDiv(800, 120, 96) = 1000 by
  // MulDiv(600, 120, 96) = 750.
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  RECT outer;
  GetWindowRect(window, &outer);
  EXPECT_EQ(outer.right - outer.left, MulDiv(800, dpi, 96));
  EXPECT_EQ(outer.bottom - outer.top, MulDiv(600, dpi, 96));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  // Left plus right is twice the centre, so the comparison needs no halving. The tolerance of 1 is
  // for an odd remainder: 800 wide in a work area from 0 to 1921 lies at 560 to 1360, a sum of
  // 1920 against 1921.
  EXPECT_NEAR(outer.left + outer.right, monitor.rcWork.left + monitor.rcWork.right, 1);
  EXPECT_NEAR(outer.top + outer.bottom, monitor.rcWork.top + monitor.rcWork.bottom, 1);

  LONG style = GetWindowLongW(window, GWL_STYLE);
  // Compared with the whole mask, since WS_OVERLAPPEDWINDOW is several bits and a plain non-zero
  // test would pass with just one of them.
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);  // resizable, min and max boxes
  wchar_t className[64];
  GetClassNameW(window, className, 64);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), className, &windowClass));
  EXPECT_EQ(windowClass.hbrBackground, GetStockObject(WHITE_BRUSH));
}

TEST_F(ShellRun, TheWebViewFillsTheClientAreaAndFollowsResizes) {
  startAndWaitForNavigation();
  HWND window = fake.Record().parent;
  RECT client;
  GetClientRect(window, &client);
  RECT bounds = fake.Record().bounds;
  EXPECT_TRUE(EqualRect(&bounds, &client));

  // 500 by 400 is the outer size, frame included, so the client area is read again to learn what
  // the web view's bounds should become.
  SetWindowPos(window, nullptr, 0, 0, 500, 400, SWP_NOZORDER | SWP_NOMOVE);
  GetClientRect(window, &client);
  EXPECT_TRUE(fake.WaitFor(
      [&](const WebViewRecord& record) { return EqualRect(&record.bounds, &client) != FALSE; }));
}

TEST_F(ShellRun, TellsTheViewOfMovesMinimisingAndActivation) {
  startAndWaitForNavigation();
  HWND window = fake.Record().parent;
  ASSERT_TRUE(fake.WaitFor([&](const WebViewRecord&) { return IsWindowVisible(window); }));

  // The count is taken before the move, because showing and placing the window may already have
  // reported some.
  int moves = fake.Record().positionChanges;
  RECT outer;
  GetWindowRect(window, &outer);
  SetWindowPos(window, nullptr, outer.left + 40, outer.top + 30, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(fake.WaitFor([&](const WebViewRecord& r) { return r.positionChanges > moves; }));

  ShowWindow(window, SW_MINIMIZE);
  // The list holds each visibility told to the view, the latest last. It must not be empty, so a
  // shell that says nothing fails both this check and the one after restoring.
  EXPECT_TRUE(fake.WaitFor(
      [](const WebViewRecord& r) { return !r.visibility.empty() && !r.visibility.back(); }));
  ShowWindow(window, SW_RESTORE);
  EXPECT_TRUE(fake.WaitFor(
      [](const WebViewRecord& r) { return !r.visibility.empty() && r.visibility.back(); }));

  // Taken after the restore, which can activate the window too, so that the posted WM_ACTIVATE has
  // to add a focus move of its own.
  int focusMoves = fake.Record().focusMoves;
  PostMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_TRUE(fake.WaitFor([&](const WebViewRecord& r) { return r.focusMoves > focusMoves; }));
}

TEST_F(ShellRun, ServesThePageFromMemoryWithItsTypes) {
  startAndWaitForNavigation();
  struct Case {
    std::wstring uri;
    int status;  // 0: not answered by the shell
    const char* type;
    std::string content;
  };
  // The query and fragment of app.js?v=1#top are dropped before the lookup. The bare origin is a
  // 404 and does not fall back to index.html. An address of another origin gets no answer from the
  // shell, not even a 404.
  const Case cases[] = {
      {page(L"index.html"), 200, "text/html", "<!doctype html><p>page</p>"},
      {page(L"style.css"), 200, "text/css", "p { color: black; }"},
      {page(L"app.js?v=1#top"), 200, "text/javascript", "'use strict';"},
      {page(L"missing.js"), 404, "text/plain", ""},
      {page(L""), 404, "text/plain", ""},
      {L"https://example.com/index.html", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.uri));
    testing::ServedRequest served = fake.Request(c.uri);
    EXPECT_EQ(served.answered, c.status != 0);
    EXPECT_EQ(served.status, c.status);
    // An unanswered request has no headers or content to check.
    if (c.status == 0) continue;
    EXPECT_NE(served.headers.find(Widen(std::string("Content-Type: ") + c.type + "\r\n")),
              std::wstring::npos)
        << Narrow(served.headers);
    EXPECT_EQ(served.content, c.content);
    if (c.status == 200) {
      EXPECT_NE(served.headers.find(L"Content-Security-Policy: default-src 'self'"),
                std::wstring::npos);
    }
  }
}

TEST_F(ShellRun, AddsTheBridgeScriptBeforeNavigatingAndKeepsDataInTheUsersFolder) {
  startAndWaitForNavigation();
  WebViewRecord record = fake.Record();
  // Gives the index of the first matching call, or -1 when it was not made; comparing two indexes
  // tells which call came first.
  auto position = [&](const std::wstring& call) {
    for (size_t i = 0; i < record.calls.size(); ++i) {
      if (record.calls[i] == call) return static_cast<int>(i);
    }
    return -1;
  };
  // AddScript is the request and ScriptAdded its completion. WebView2 adds scripts asynchronously,
  // so navigating before the completion could load the page without its bridge.
  int added = position(L"ScriptAdded");
  int navigated = position(std::wstring(L"Navigate:") + kStartPage);
  ASSERT_NE(added, -1);
  EXPECT_LT(position(L"AddScript"), added);
  EXPECT_LT(added, navigated);
  EXPECT_LT(position(L"Filter:" + page(L"*")), navigated);
  // The script has to name each operation that SetUp registered, since the page can call only what
  // the script offers it.
  for (const wchar_t* text : {L"\"Echo\"", L"\"Fail\"", L"'App'", L"chrome.webview"}) {
    EXPECT_NE(record.script.find(text), std::wstring::npos) << Narrow(text);
  }

  wchar_t local[MAX_PATH];
  // A return of 0 means that the variable is unset, which would leave the buffer without a folder
  // to compare with.
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_EQ(record.userDataFolder, std::wstring(local) + L"\\dovetun-client\\WebView2");
}

TEST_F(ShellRun, TurnsOffTheBrowsersOwnFeaturesAndItsOwnDialogs) {
  startAndWaitForNavigation();
  std::map<std::string, BOOL> settings = fake.Record().settings;
  // Form entries and passwords are not remembered on disk either.
  for (const char* off : {"AreDefaultContextMenusEnabled", "AreDevToolsEnabled",
                          "IsStatusBarEnabled", "AreBrowserAcceleratorKeysEnabled",
                          "IsGeneralAutofillEnabled", "IsPasswordAutosaveEnabled"}) {
    // Checked before the lookup, because operator[] adds a missing name with the value 0, and a
    // setting that the shell never touched would then pass as switched off.
    ASSERT_TRUE(settings.contains(off)) << off;
    EXPECT_FALSE(settings[off]) << off;
  }
  // The page's dialogs are the program's own boxes.
  ASSERT_TRUE(settings.contains("AreDefaultScriptDialogsEnabled"));
  // With the default dialogs off, WebView2 raises an event for each script dialog instead of
  // drawing it; ShowsThePagesAlertAndConfirmAsItsOwnBoxes covers what the shell does then.
  EXPECT_FALSE(settings["AreDefaultScriptDialogsEnabled"]);
}

TEST_F(ShellRun, TheZoomKeysSetTheWebViewsZoomFactorAndTheBrowsersOtherKeysStayOff) {
  startAndWaitForNavigation();
  EXPECT_EQ(fake.Record().zoomFactors, std::vector<double>{1.0});
  // Ctrl+wheel is the web view's own; the browser's shortcut keys stay off.
  std::map<std::string, BOOL> settings = fake.Record().settings;
  EXPECT_TRUE(settings["IsZoomControlEnabled"]);
  EXPECT_FALSE(settings["AreBrowserAcceleratorKeysEnabled"]);
  struct Case {
    UINT key;
    bool control;
    bool handled;
    double factor;  // after the key; 0: unchanged
  };
  // The order matters, as each key acts on the zoom that the one before left: 1.0, plus to 1.1,
  // plus to 1.25, minus to 1.1, reset to 1.0, minus to 0.9, reset to 1.0. The main keys and the
  // number pad's are both tried. The rest must be left unhandled: plus without Ctrl, and the
  // browser's find, reload and print keys.
  const Case cases[] = {
      {VK_OEM_PLUS, true, true, 1.1},  {VK_ADD, true, true, 1.25},
      {VK_OEM_MINUS, true, true, 1.1}, {'0', true, true, 1.0},
      {VK_SUBTRACT, true, true, 0.9},  {VK_NUMPAD0, true, true, 1.0},
      {VK_OEM_PLUS, false, false, 0},  {'F', true, false, 0},
      {'R', true, false, 0},           {'P', true, false, 0},
      {VK_F5, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key << (c.control ? " with Ctrl" : ""));
    // The number of factors is compared as well as the last value, so setting the same factor
    // again for an unhandled key would also be noticed.
    const std::size_t before = fake.Record().zoomFactors.size();
    EXPECT_EQ(fake.PressKey(c.key, c.control), c.handled);
    const std::vector<double> factors = fake.Record().zoomFactors;
    if (c.factor == 0) {
      EXPECT_EQ(factors.size(), before);
    } else {
      ASSERT_EQ(factors.size(), before + 1);
      EXPECT_DOUBLE_EQ(factors.back(), c.factor);
    }
  }
}

// Sets Windows' text size for the current user while it lives.
class TextSize {
 public:
  explicit TextSize(DWORD percent) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &percent, sizeof percent);
  }
  ~TextSize() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue); }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Accessibility";
  static constexpr const wchar_t* kValue = L"TextScaleFactor";
};

TEST_F(ShellRun, ThePageStartsAtWindowsTextSizeAndZoomsFromThere) {
  // Set before the run starts, so that the first factor already includes it: 150 percent gives
  // 1.5.
  TextSize larger(150);
  startAndWaitForNavigation();
  EXPECT_EQ(fake.Record().zoomFactors, std::vector<double>{1.5});
  EXPECT_TRUE(fake.PressKey(VK_OEM_PLUS, true));
  EXPECT_TRUE(fake.PressKey('0', true));
  // Ctrl+plus multiplies the step by the text size, 1.1 * 1.5, and Ctrl+0 returns to 1.5 rather
  // than 1.0. The product is written out because the vectors are compared exactly, and a literal
  // 1.65 might differ in its last bit.
  EXPECT_EQ(fake.Record().zoomFactors, (std::vector<double>{1.5, 1.1 * 1.5, 1.5}));
}

// The box of the window's thread titled as the window, once its text is in place.
HWND findBox(const wchar_t* title) {
  // Looks every 50 ms for about ten seconds, then gives null, which the caller must check.
  for (int waited = 0; waited < 10000; waited += 50) {
    for (const auto& window : testing::WindowsOfProcess(GetCurrentProcessId())) {
      // #32770 is the class of every standard Windows dialog box, so the title is needed to tell
      // this one. A box can be found while it is still being built; until its text is there it
      // does not count.
      if (window.className == L"#32770" && window.title == title &&
          !testing::MessageBoxText(window.handle).empty()) {
        return window.handle;
      }
    }
    Sleep(50);
  }
  return nullptr;
}

TEST_F(ShellRun, ShowsThePagesAlertAndConfirmAsItsOwnBoxes) {
  startAndWaitForNavigation();
  struct Case {
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
    int button;  // 0: no box is shown
    bool accepted;
    int defaultButton;  // the one Enter presses
  };
  // A confirm starts on Cancel, so pressing Enter by habit does not accept it. A prompt gets no
  // box and is answered as not accepted.
  const Case cases[] = {
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, IDOK, true, IDOK},
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, IDOK, true, IDCANCEL},
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, IDCANCEL, false, IDCANCEL},
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, 0, false, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // The call must return while the box is still open, since this same thread goes on to find the
    // box and press its button.
    fake.OpenScriptDialog(c.kind, L"删除这个配置? <&>");
    if (c.button != 0) {
      HWND box = findBox(L"Dovetun Client");
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(testing::MessageBoxText(box), L"删除这个配置? <&>");
      // Enter presses the default push button.
      EXPECT_EQ(GetWindowLongW(GetDlgItem(box, c.defaultButton), GWL_STYLE) & BS_TYPEMASK,
                BS_DEFPUSHBUTTON);
      // The same message that a click on the button sends its box, so the test needs neither the
      // focus nor the mouse.
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
    }
    // Each dialog adds one answer, so more than i answers means that number i has come. Waiting
    // here also keeps the next dialog from opening before this one is finished.
    ASSERT_TRUE(fake.WaitFor([&](const WebViewRecord& r) { return r.dialogAnswers.size() > i; }));
    EXPECT_EQ(fake.Record().dialogAnswers[i], c.accepted);
  }
}

TEST_F(ShellRun, KeepsTheViewOnThePage) {
  startAndWaitForNavigation();
  // StartNavigation and OpenWindow return true when the shell stopped the request. The page's own
  // address may be navigated to, but a new window is refused even for that.
  EXPECT_FALSE(fake.StartNavigation(page(L"index.html")));
  EXPECT_TRUE(fake.StartNavigation(L"https://example.com/"));
  EXPECT_TRUE(fake.StartNavigation(L"https://dovetun-client.invalid.example.com/"));
  EXPECT_TRUE(fake.StartNavigation(L"file:///C:/Windows/win.ini"));
  EXPECT_TRUE(fake.OpenWindow(L"https://example.com/"));
  EXPECT_TRUE(fake.OpenWindow(page(L"index.html")));
}

TEST_F(ShellRun, RunsPageCallsOnAWorkerAndAnswersOnTheWindowThread) {
  startAndWaitForNavigation();
  fake.PostFromPage(page(L"index.html"), LR"({"id":1,"op":"Echo","args":["hi"]})");
  fake.PostFromPage(page(L"index.html"), LR"({"id":2,"op":"Fail","args":[]})");
  ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& r) { return r.answers.size() == 2; }));

  // Looked up by id, as two calls run on workers may finish in either order.
  auto answers = answersById();
  EXPECT_EQ(answers[1], Json::parse(R"({"id":1,"result":"hi"})"));
  EXPECT_EQ(answers[2], Json::parse(R"({"id":2,"error":"it went wrong"})"));
  WebViewRecord record = fake.Record();
  // Checked first: if Echo had not run, the 0 left here would differ from the window's thread and
  // satisfy the next line.
  EXPECT_NE(operationThread.load(), 0u);
  EXPECT_NE(operationThread.load(), record.windowThread);
  // A WebView2 object may be used only on the thread that created it, so a worker's result has to
  // return to the window thread before it is posted.
  for (DWORD thread : record.answerThreads) EXPECT_EQ(thread, record.windowThread);
}

TEST_F(ShellRun, RejectsMalformedCallsAndIgnoresOtherPages) {
  startAndWaitForNavigation();
  struct Case {
    std::wstring source;
    std::wstring message;
    std::optional<std::string> error;  // none: no answer at all
  };
  // A bad call is answered with an error as long as its id can be read. Without an id there is
  // nothing to address an answer to, and a message from another origin is ignored even when it is
  // well formed, like the one with id 8.
  const Case cases[] = {
      {page(L"index.html"), LR"({"id":3,"op":"Nope","args":[]})", "unknown operation: Nope"},
      {page(L"index.html"), LR"({"id":4,"args":[]})", "bridge: malformed call"},
      {page(L"index.html"), LR"({"id":5,"op":7})", "bridge: malformed call"},
      {page(L"index.html"), LR"({"id":6,"op":"Echo","args":[1]})",
       "Echo: argument 1 must be a string"},
      {page(L"index.html"), LR"({"id":7,"op":"Echo","args":"hi"})",
       "Echo: arguments are not a JSON array"},
      {page(L"index.html"), L"not json", std::nullopt},
      {page(L"index.html"), LR"({"op":"Echo","args":["hi"]})", std::nullopt},
      {L"https://example.com/", LR"({"id":8,"op":"Echo","args":["hi"]})", std::nullopt},
  };
  for (const Case& c : cases) fake.PostFromPage(c.source, c.message);
  // A good call last: once it is answered, every earlier one has been.
  fake.PostFromPage(page(L"index.html"), LR"({"id":99,"op":"Fail","args":[]})");
  ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& r) {
    for (const auto& answer : r.answers) {
      if (answer.find(L"\"id\":99") != std::wstring::npos) return true;
    }
    return false;
  }));
  auto answers = answersById();
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.message));
    // Parsing without exceptions turns "not json" into a discarded value, for which is_object() is
    // false.
    Json sent = Json::parse(Narrow(c.message), nullptr, false);
    if (!c.error) {
      // Only a message with an id can be looked up here; the total at the end covers the others.
      if (sent.is_object() && sent.contains("id")) {
        EXPECT_FALSE(answers.contains(sent["id"].get<int>()));
      }
      continue;
    }
    int id = sent["id"].get<int>();
    ASSERT_TRUE(answers.contains(id));
    EXPECT_EQ(answers[id]["error"], *c.error);
  }
  // Only Echo sets this, so the closing Fail call does not disturb the check.
  EXPECT_EQ(operationThread.load(), 0u) << "an operation ran for a rejected call";
  EXPECT_EQ(answers.size(), 6u);  // five rejections and the last call
}

TEST_F(ShellRun, RunsTheStartupHookOnceOffTheWindowThread) {
  startAndWaitForNavigation();
  // The hook runs on another thread and may come after the navigation is recorded; it gets up to
  // two seconds before the second navigation and the close.
  for (int i = 0; i < 100 && hookCalls == 0; ++i) Sleep(20);
  fake.StartNavigation(page(L"index.html"));  // later navigations run no hook
  fake.CompleteNavigation();
  closeAndJoin();
  EXPECT_EQ(hookCalls.load(), 1);
  // Without this, a hook that never ran would leave 0 and pass the comparison with the window's
  // thread.
  EXPECT_NE(hookThread.load(), 0u);
  EXPECT_NE(hookThread.load(), fake.Record().windowThread);
}

TEST_F(ShellRun, ClosingTheWindowEndsTheRunWithSuccess) {
  startAndWaitForNavigation();
  ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& r) { return r.navigationsCompleted > 0; }));
  HWND window = fake.Record().parent;
  closeAndJoin();  // TearDown checks the result
  EXPECT_FALSE(IsWindowVisible(window));
}

// With keepRunning on, the program outlives its window: closing hides it and the run goes on,
// PresentWindow shows it again, the browser's end makes a new web view, EndWindow ends the run.
TEST_F(ShellRun, KeepsRunningWithoutItsWindowWhileAsked) {
  // No lock is needed: the callback fills it on the window's thread, and the test reads it after
  // joining that thread.
  std::vector<WindowLoss> asked;  // on the window's thread only
  // Set before the start, as the run takes its settings then. Answering true to each loss means
  // that neither closing the window nor losing the browser ends this run.
  settings.keepRunning = [&asked](WindowLoss loss) {
    asked.push_back(loss);
    return true;
  };
  startAndWaitForNavigation();
  ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& r) { return r.navigationsCompleted > 0; }));
  HWND window = fake.Record().parent;
  for (int i = 0; i < 100 && !IsWindowVisible(window); ++i) Sleep(20);
  ASSERT_TRUE(IsWindowVisible(window));

  PostMessageW(window, WM_CLOSE, 0, 0);
  for (int i = 0; i < 100 && IsWindowVisible(window); ++i) Sleep(20);
  EXPECT_FALSE(IsWindowVisible(window));
  // Leaves time for a run that wrongly ends with its window to do so before the check.
  Sleep(200);
  EXPECT_FALSE(result.has_value()) << "the run ended with the window";

  PresentWindow();
  for (int i = 0; i < 100 && !IsWindowVisible(window); ++i) Sleep(20);
  EXPECT_TRUE(IsWindowVisible(window));

  auto navigations = [](const WebViewRecord& r) {
    return std::count(r.calls.begin(), r.calls.end(), std::wstring(L"Navigate:") + kStartPage);
  };
  fake.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  // All three signs are needed: the old controller closed, a second environment made, and the
  // start page navigated to again in the new web view.
  EXPECT_TRUE(fake.WaitFor([&](const WebViewRecord& r) {
    return navigations(r) == 2 && r.environmentsCreated == 2 &&
           contains(r.calls, L"CloseController");
  })) << "no new environment and web view after the browser's end";
  EXPECT_FALSE(result.has_value()) << "the run ended with the browser";

  // WM_CLOSE would only hide the window here, so closeAndJoin could not end this run. The test
  // ends and joins it itself, which leaves TearDown only the result to check.
  EndWindow();
  windowThread.join();
  EXPECT_FALSE(IsWindowVisible(window));
  // One question for the close and one for the browser's end, in that order; EndWindow does not
  // ask. The hook still ran once, although there were two web views.
  EXPECT_EQ(asked, (std::vector<WindowLoss>{WindowLoss::kClosed, WindowLoss::kWebViewCrashed}));
  EXPECT_EQ(hookCalls.load(), 1);
}

// The user folder the single-copy test's two copies share, and no other test.
constexpr const char* kSingleCopyFolder = "C:\\window tests\\single copy";

// Runs only as the child of ASecondCopyHandsOver: a second start of the program.
TEST(SecondCopy, AsksTheFirstOne) {
  if (std::getenv("DOVETUN_TEST_SECOND_COPY") == nullptr) GTEST_SKIP() << "run by the test";
  // The parent test searches the child's output for "single copy: 0", so this text and that check
  // change together.
  std::printf("single copy: %d\n", BecomeSingleCopy(kSingleCopyFolder) ? 1 : 0);
}

// Declared ahead for the test below; the definition stands with the crash tests, which use it too.
std::wstring ownPath();

// The first copy holds the user's single-copy lock; a second one gives up and brings the first
// one's window to the front.
TEST_F(ShellRun, ASecondCopyHandsOverToTheFirst) {
  // Taken in this process before the child starts, so the child is certain to be the second copy.
  ASSERT_TRUE(BecomeSingleCopy(kSingleCopyFolder));
  startAndWaitForNavigation();
  HWND window = fake.Record().parent;
  for (int i = 0; i < 100 && !IsWindowVisible(window); ++i) Sleep(20);
  // Hidden so that its becoming visible at the end can be put down to the second copy.
  ShowWindow(window, SW_HIDE);

  // The child is this test program again, limited by the filter to the one test that tries for the
  // lock. It opens no box to wait for, so the callback returns false at once.
  testing::ChildResult second = testing::RunChild(
      L"\"" + ownPath() + L"\" --gtest_filter=SecondCopy.*", {L"DOVETUN_TEST_SECOND_COPY=1"},
      [](DWORD) { return false; }, 30000);
  ASSERT_FALSE(second.timedOut) << second.output;
  EXPECT_NE(second.output.find("single copy: 0"), std::string::npos) << second.output;
  for (int i = 0; i < 100 && !IsWindowVisible(window); ++i) Sleep(20);
  EXPECT_TRUE(IsWindowVisible(window)) << "the first copy's window stayed hidden";
}

// A newer runtime waits for the user to minimise the window: then the web view closes, a new
// environment (which starts the newest runtime) and web view are made, and the page loads again.
TEST_F(ShellRun, MovesToANewRuntimeWhenTheWindowIsNextMinimised) {
  startAndWaitForNavigation();
  ASSERT_TRUE(fake.WaitFor([](const WebViewRecord& r) { return r.navigationsCompleted > 0; }));
  fake.UpdateRuntime();
  // True once the old controller is closed, a second environment exists and the start page has
  // been navigated to twice, the first load included.
  auto moved = [](const WebViewRecord& r) {
    std::wstring navigate = std::wstring(L"Navigate:") + kStartPage;
    return contains(r.calls, L"CloseController") && r.environmentsCreated == 2 &&
           std::count(r.calls.begin(), r.calls.end(), navigate) == 2;
  };
  // Not while the user may be looking at the page.
  EXPECT_FALSE(fake.WaitFor(moved, 500));
  EXPECT_EQ(fake.Record().environmentsCreated, 1);

  // The same command as the window's own minimise button sends.
  PostMessageW(fake.Record().parent, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(fake.WaitFor(moved));
  EXPECT_EQ(hookCalls, 1);
  EXPECT_TRUE(contains(fake.Record().calls, L"AddScript"));
}

TEST(ShellStart, FailsWhenTheBrowserCannotStart) {
  FakeWebView fake;
  // The failure is set before the run, so the shell returns without a message loop to end, and the
  // test can call it directly on its own thread.
  fake.environmentResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  PageBridge bridge;
  bool hookCalled = false;
  Result<> run = RunWebViewWindow(
      {.title = "Dovetun Client", .width = 800, .height = 600}, testFiles(),
      [&](ContextPtr) { hookCalled = true; }, bridge, fake.Factory());
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Text().starts_with("cannot start the web view's browser: "))
      << run.error().Text();
  EXPECT_FALSE(hookCalled);
  // Holds both for a window that was destroyed and for none at all, as IsWindowVisible is false
  // for a null handle.
  EXPECT_FALSE(IsWindowVisible(fake.Record().parent));
}

// Runs only as the child of BrowserProcessFailure: the box it shows ends the process.
TEST(CrashChild, FailsTheBrowserProcess) {
  const char* kind = std::getenv(kCrashChildVariable);
  if (kind == nullptr) GTEST_SKIP() << "run by BrowserProcessFailure";
  FakeWebView fake;
  PageBridge bridge;
  // "kind" or "kind:times".
  int times = std::strchr(kind, ':') != nullptr ? std::atoi(std::strchr(kind, ':') + 1) : 1;
  // The shell holds the main thread until its window closes, so a second thread waits for the
  // page, causes the failures and then closes the window.
  std::thread failer([&] {
    fake.WaitFor([](const WebViewRecord& r) { return r.navigationsCompleted > 0; });
    for (int i = 0; i < times; ++i) {
      fake.FailProcess(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(std::atoi(kind)));
      // Each failure is handled before the next one comes.
      fake.WaitFor(
          [i](const WebViewRecord& r) {
            // After failure number i, counted from 0, there should be i + 1 reloads. A kind that
            // reloads nothing lets the two seconds pass, and the loop goes on.
            return std::count(r.calls.begin(), r.calls.end(), L"Reload") > i;
          },
          2000);
    }
    // A failure that the shell leaves alone: the run goes on until the window closes.
    WebViewRecord record = fake.Record();
    std::printf("page reloads: %d\n",
                static_cast<int>(std::count(record.calls.begin(), record.calls.end(), L"Reload")));
    PostMessageW(fake.Record().parent, WM_CLOSE, 0, 0);
  });
  Result<> run = RunWebViewWindow(
      {.title = "Dovetun Client", .width = 800, .height = 600}, testFiles(), [](ContextPtr) {},
      bridge, fake.Factory());
  failer.join();
  // Reached only when the shell returned, so the parent takes this line as proof that the failure
  // did not end the program.
  std::printf("the run went on\n");
}

// Lets a test start this same program again as its child, with a filter that picks the child's
// part.
std::wstring ownPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(BrowserProcessFailure, ShowsTheBoxAndEndsTheProgram) {
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    int times;  // how often the process fails
    bool fatal;
    int reloads;  // of the page, when the run goes on
  };
  // A fatal failure ends the process, so each case needs a child of its own. Three renderer
  // failures give three reloads; the fourth shows the box instead. The reloads field is not
  // checked for fatal cases, whose child ends before it prints a count.
  const Case cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, 1, true, 0},
      // A renderer's end costs the page, loaded again, until it has ended four times.
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1, false, 1},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 3, false, 3},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 4, true, 0},
      // A renderer that hangs is treated as one that ended.
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, 1, false, 1},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, 4, true, 0},
      // Other kinds (a GPU or utility process) leave the page alone.
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " times " + std::to_string(c.times));
    // New for each case, so that an empty text afterwards means that this child showed no box.
    std::wstring boxText;
    std::wstring boxTitle;
    testing::ChildResult run = testing::RunChild(
        L"\"" + ownPath() + L"\" --gtest_filter=CrashChild.*",
        {L"DOVETUN_TEST_CRASH_CHILD=" + std::to_wstring(static_cast<int>(c.kind)) + L":" +
         std::to_wstring(c.times)},
        [&](DWORD processId) {
          for (const auto& window : testing::WindowsOfProcess(processId)) {
            // The box counts once its text is in place; it may still be being built.
            if (window.className == L"#32770" &&
                !(boxText = testing::MessageBoxText(window.handle)).empty()) {
              boxTitle = window.title;
              // Pressing OK lets the child go on to its end; while the box stands open, the child
              // waits. Returning false then stops the search, while true asks for another look.
              PostMessageW(window.handle, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
              return false;
            }
          }
          return true;
        },
        30000);
    ASSERT_FALSE(run.timedOut) << run.output;
    if (c.fatal) {
      // Named for the program (the window's title), and saying what the user lost.
      EXPECT_EQ(boxTitle, L"Dovetun Client");
      EXPECT_TRUE(boxText.starts_with(kBrowserCrashText)) << Narrow(boxText);
      EXPECT_NE(boxText.find(L"tunnels"), std::wstring::npos) << Narrow(boxText);
      // A fatal end shows in three places: the exit code 1, the crash text in the child's output
      // as well as in the box, and the missing line that the child prints when the shell returns.
      EXPECT_EQ(run.exitCode, 1u) << run.output;
      EXPECT_NE(run.output.find(Narrow(kBrowserCrashText)), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("the run went on"), std::string::npos);
    } else {
      EXPECT_EQ(boxText, L"");
      EXPECT_EQ(run.exitCode, 0u) << run.output;
      EXPECT_NE(run.output.find("the run went on"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("page reloads: " + std::to_string(c.reloads)), std::string::npos)
          << run.output;
    }
  }
}

}  // namespace
}  // namespace dovetun
