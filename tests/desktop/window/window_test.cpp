// Runs the real window shell (under Xvfb) with a test page and a fake service. The page drives
// the checks through the bridge and reports them; the process exits 0 when all of them hold.
#include "desktop/window/window.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/bridge/page_bridge.h"
#include "tests/desktop/window/page_report.h"

namespace dovetun {
namespace {

// early.js stands in the head, ahead of the other script, so it records what a page's first script
// finds. The title is also the one the page expects on its dialog windows.
constexpr const char* kIndex = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>window test</title>
<script src="early.js"></script></head>
<body><p>window test</p>
<script src="test.js"></script></body></html>
)";

// Runs before the page's own script, to see whether App is already there.
constexpr const char* kEarly = R"(
window.appAtFirstScript = typeof App === 'object' && App !== null ? Object.keys(App).sort() : null;
)";

// Runs its checks one after another and collects the failures as text, so one run can show
// several. The order matters in places: the load counter in sessionStorage is raised first, since
// the browser-key check reads it later to tell a reload, and the zoom checks take their start
// width after those keys. The list of App's names must stay equal to what registerOperations
// registers, in sorted order.
constexpr const char* kTest = R"(
'use strict';
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const rejection = async (promise) => {
  try { await promise; return 'resolved'; } catch (e) { return (e instanceof Error) ? String(e) : 'not an Error: ' + e; }
};

async function run() {
  sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') || 0) + 1));
  check(JSON.stringify(window.appAtFirstScript) ===
        JSON.stringify(['AnswerBox', 'Echo', 'ExpectDark', 'Fail', 'Hold', 'OnMainThread', 'PressBrowserKeys', 'PressKeys', 'Release', 'Report', 'StartupCalls', 'TextScale', 'Throw', 'TypeUnicode', 'WindowClass']),
        'App before the first script: ' + JSON.stringify(window.appAtFirstScript));
  check(Object.isFrozen(App), 'App is frozen');

  check(await App.Echo('héllo ✓ "<&>"') === 'héllo ✓ "<&>"', 'text round trip');
  const list = await App.Echo('[]');
  check(typeof list === 'string', 'echo of a JSON-looking text stays text');
  check(await App.OnMainThread() === false, 'calls run off the main thread');

  check(await rejection(App.Fail('proxy already running')) === 'Error: proxy already running',
        'operation error text');
  check(await rejection(App.Throw()) === 'Error: Throw: out of luck', 'a throwing operation rejects');
  const wrongArgs = [
    [App.Echo(), 'Error: Echo: expected 1 arguments, got 0'],
    [App.Echo('a', 'b'), 'Error: Echo: expected 1 arguments, got 2'],
    [App.Echo(5), 'Error: Echo: argument 1 must be a string'],
    [App.Echo(undefined), 'Error: Echo: argument 1 must be a string'],
    [App.Echo({}), 'Error: Echo: argument 1 must be a string'],
  ];
  for (const [promise, expected] of wrongArgs) {
    const got = await rejection(promise);
    check(got === expected, 'wrong arguments: ' + got);
  }
  check(await rejection(window.webkit.messageHandlers.bridge.postMessage('not json')) ===
        'Error: bridge: malformed call', 'malformed message');
  check(await rejection(window.webkit.messageHandlers.bridge.postMessage(
            JSON.stringify({ op: 'Echo', args: ['not through App'] }))) === 'Error: bridge: not our page',
        'a call not made through App');

  // Hold blocks its worker until Release runs on another: calls are concurrent.
  const held = App.Hold();
  await App.Release();
  check(await held === 'released', 'held call settles');

  // The start-up hook has run exactly once by now, off the main thread.
  let startups = 0;
  for (let i = 0; i < 50 && startups === 0; i++) { startups = await App.StartupCalls(); if (!startups) await wait(20); }
  check(startups === 1, 'start-up hook calls: ' + startups);

  // Nothing outside the page loads: the policy blocks a remote image.
  const violation = new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.blockedURI), { once: true });
    setTimeout(() => resolve('none'), 10000);
  });
  const image = document.createElement('img');
  image.src = 'http://127.0.0.1:9/remote.png';
  document.body.appendChild(image);
  check(String(await violation).startsWith('http://127.0.0.1:9'), 'remote image blocked');

  // No frames: the policy refuses even the page's own files, and a call that a frame sends
  // through its own message handler is refused.
  const frameViolation = new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
    setTimeout(() => resolve('none'), 10000);
  });
  const ownFile = document.createElement('iframe');
  ownFile.src = 'app://frontend/frame.html';
  document.body.appendChild(ownFile);
  check(await frameViolation === 'frame-src', 'a frame of the page\'s own file is refused');
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  check(blank.contentWindow.App === undefined, 'no App in a frame');
  const frameHandler = blank.contentWindow.webkit?.messageHandlers?.bridge;
  if (frameHandler) {
    // The frame's promise and Error belong to the frame's realm.
    const answer = await frameHandler.postMessage(JSON.stringify({ op: 'Echo', args: ['from a frame'] }))
        .then((value) => 'resolved: ' + value, (e) => String(e));
    check(answer === 'Error: bridge: not our page', 'a frame-sent call is refused: ' + answer);
  }

  // The view never leaves the page: these navigations are refused, so this script lives on.
  const marker = Math.random();
  window.stillHere = marker;
  location.href = 'http://127.0.0.1:9/elsewhere';
  await wait(300);
  location.href = 'about:blank';
  await wait(300);
  check(window.open('app://frontend/index.html') === null, 'no new window');
  await wait(300);
  check(window.stillHere === marker && location.href === 'app://frontend/index.html',
        'navigation refused: ' + location.href);

  // GTK's own Unicode entry reaches a field: Ctrl+Shift+U, e9, space types é.
  const field = document.createElement('input');
  document.body.appendChild(field);
  field.focus();
  check(await App.TypeUnicode() === true, 'xdotool ran');
  for (let i = 0; i < 50 && field.value === ''; i++) await wait(20);
  await wait(200);
  check(field.value === 'é', 'Ctrl+Shift+U typed: ' + JSON.stringify(field.value));
  field.blur();

  // Browser keys do nothing: a reload would start this script again on a fresh page.
  check(await App.PressBrowserKeys() === true, 'xdotool ran');
  await wait(1000);
  check(window.stillHere === marker && sessionStorage.getItem('loads') === '1',
        'browser keys ignored, loads: ' + sessionStorage.getItem('loads'));

  // The page sees the theme's dark preference.
  const dark = await App.ExpectDark();
  check(matchMedia('(prefers-color-scheme: dark)').matches === dark, 'dark preference: ' + dark);

  // Ctrl+plus, Ctrl+minus and Ctrl+wheel zoom the page a step, Ctrl+0 goes back to the start,
  // which follows the desktop's text scaling: the page's width in CSS pixels shows the zoom.
  const scale = await App.TextScale();
  const start = window.innerWidth;
  check(Math.abs(start - 400 / scale) <= 1, `page width at start: ${start}, text scale ${scale}`);
  const zoomRows = [
    ['key ctrl+plus', (width) => width < start],
    ['key ctrl+0', (width) => width === start],
    ['key ctrl+minus', (width) => width > start],
    ['key ctrl+0', (width) => width === start],
    ['keydown ctrl click 4 keyup ctrl', (width) => width < start],
    ['keydown ctrl click 5 click 5 keyup ctrl', (width) => width > start],
    ['key ctrl+0', (width) => width === start],
  ];
  for (const [keys, expected] of zoomRows) {
    check(await App.PressKeys(keys) === true, 'xdotool ran: ' + keys);
    let width = window.innerWidth;
    for (let i = 0; i < 50 && !expected(width); i++) { await wait(20); width = window.innerWidth; }
    check(expected(width), `after ${keys}: page width ${width}, at start ${start}`);
  }

  // Taskbars tie the window to its desktop entry by its class.
  const classes = JSON.parse(await App.WindowClass());
  check(classes.wmClass.includes(`"${classes.startupWMClass}"`) && classes.startupWMClass !== '',
        'window class: ' + JSON.stringify(classes));

  // alert and confirm show as the window's own dialogs, which the test answers by keyboard. A
  // confirmation's default is 取消: Enter alone declines.
  const boxes = [
    { show: () => confirm('Delete "x"? <b>✓</b>'), key: 'Return', result: false, kind: 'confirm' },
    { show: () => confirm('Delete "x"? <b>✓</b>'), key: 'Tab Return', result: true, kind: 'confirm' },
    { show: () => confirm('Delete "x"? <b>✓</b>'), key: 'Escape', result: false, kind: 'confirm' },
    { show: () => alert('Saved\nsecond line'), key: 'Return', result: undefined, kind: 'alert' },
  ];
  for (const box of boxes) {
    const answered = App.AnswerBox(box.key);
    const result = box.show();
    const seen = JSON.parse(await answered);
    check(result === box.result, `${box.kind} answered by ${box.key}: ${result}`);
    check(seen.contrast >= 4.5, `${box.kind} box: its text's contrast ${seen.contrast}`);
    check(seen.title === 'window test' && seen.modal === true,
          `${box.kind} box: ${JSON.stringify(seen)}`);
    check(JSON.stringify(seen.texts) === JSON.stringify([box.kind === 'alert' ? 'Saved\nsecond line' : 'Delete "x"? <b>✓</b>']),
          `${box.kind} text: ${JSON.stringify(seen.texts)}`);
    check(JSON.stringify(seen.buttons) === JSON.stringify(box.kind === 'alert' ? ['确定'] : ['取消', '确定']),
          `${box.kind} buttons: ${JSON.stringify(seen)}`);
  }

  await App.Report(JSON.stringify(failures));
}
run().catch((e) => App.Report(JSON.stringify(['test script failed: ' + e])));
)";

// What the test sees of a dialog window on top of the main window.
struct SeenBox {
  // Sent to the page as JSON text, once answerBox has added the contrast to it.
  PageBridge::Json description;
  unsigned long xid = 0;
  std::string textArea;  // the message's place in the window's surface, as WxH+X+Y
};

// The first label with text under widget.
GtkWidget* firstText(GtkWidget* widget) {
  // Depth first: a child's own subtree is searched before its next sibling. Labels with empty text
  // are passed over, so the result has something to photograph.
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_LABEL(child) && *gtk_label_get_text(GTK_LABEL(child)) != '\0') return child;
    if (GtkWidget* found = firstText(child)) return found;
  }
  return nullptr;
}

// Relative luminance as WCAG defines it, from 0 for black to 1 for white: each channel is made
// linear, then weighted, and the three weights add up to 1.
double luminance(int red, int green, int blue) {
  auto channel = [](int value) {
    const double part = value / 255.0;
    // The sRGB curve has a straight part near black: 10 / 255 = 0.0392 still falls on it, 11 / 255
    // = 0.0431 does not.
    return part <= 0.03928 ? part / 12.92 : std::pow((part + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(red) + 0.7152 * channel(green) + 0.0722 * channel(blue);
}

// Screenshots area of window xid and returns the contrast between its commonest colour (the
// background) and the colour furthest from it that covers at least 1 % of the area (the text's
// core); 0 when the screenshot fails.
double textContrast(unsigned long xid, const std::string& area) {
  // import takes the picture of the window and cuts out the area, and +repage drops the offset
  // that the cut leaves behind. convert then prints one line per colour, starting with its pixel
  // count.
  const std::string command = "import -window " + std::to_string(xid) + " -crop " + area +
                              " +repage png:- | convert png:- -format %c histogram:info:-";
  std::vector<std::pair<long, double>> colours;  // pixels, luminance
  long total = 0;
  if (FILE* output = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      long count = 0;
      int red = 0, green = 0, blue = 0;
      // Lines that do not start with a count and three whole numbers are skipped, and only what
      // parses enters the total.
      if (std::sscanf(line, " %ld: (%d,%d,%d", &count, &red, &green, &blue) == 4) {
        colours.emplace_back(count, luminance(red, green, blue));
        total += count;
      }
    }
    pclose(output);
  }
  // Also the way out when popen fails or the tools print nothing usable. 0 is below any real
  // contrast, which is at least 1, so answerBox tries again.
  if (colours.empty()) return 0;
  std::sort(colours.begin(), colours.end(), std::greater<>());
  const double background = colours.front().second;
  double best = 1;
  for (const auto& [count, light] : colours) {
    // Colours on less than 1 % of the area, such as the blended edges of letters, do not count: of
    // 10000 pixels, 100 are kept (100 × 100 is not below 10000) and 99 are dropped.
    if (count * 100 < total) continue;
    // The WCAG contrast ratio: the lighter over the darker, each plus 0.05, so black on white
    // gives 1.05 / 0.05 = 21 and equal colours give 1.
    best =
        std::max(best, (std::max(light, background) + 0.05) / (std::min(light, background) + 0.05));
  }
  return best;
}

// Walks the visible widgets depth first and files them by kind, in the order they stand. It does
// not go inside a button, so the label a button contains is not also listed among the texts. The
// page compares both lists exactly.
void describeChildren(GtkWidget* widget, PageBridge::Json& texts, PageBridge::Json& buttons) {
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (!gtk_widget_is_visible(child)) continue;
    if (GTK_IS_BUTTON(child)) {
      const char* label = gtk_button_get_label(GTK_BUTTON(child));
      buttons.push_back(label != nullptr ? label : "");
    } else if (GTK_IS_LABEL(child)) {
      const char* text = gtk_label_get_text(GTK_LABEL(child));
      if (text != nullptr && *text != '\0') texts.push_back(text);
    } else {
      describeChildren(child, texts, buttons);
    }
  }
}

// On the main thread: the first shown window that stands over another, if any.
std::optional<SeenBox> findBox() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
    g_object_unref(window);  // the list keeps it
    // The main window has no transient parent and is passed over here. A dialog that is not mapped
    // has nothing on screen to photograph or to give keys to.
    if (gtk_window_get_transient_for(window) == nullptr ||
        !gtk_widget_get_mapped(GTK_WIDGET(window))) {
      continue;
    }
    SeenBox box;
    const char* title = gtk_window_get_title(window);
    PageBridge::Json texts = PageBridge::Json::array();
    PageBridge::Json buttons = PageBridge::Json::array();
    describeChildren(GTK_WIDGET(window), texts, buttons);
    box.description = {{"title", title != nullptr ? title : ""},
                       {"modal", static_cast<bool>(gtk_window_get_modal(window))},
                       {"texts", texts},
                       {"buttons", buttons}};
    box.xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
    graphene_rect_t bounds;
    GtkWidget* text = firstText(GTK_WIDGET(window));
    double left = 0, top = 0;
    // The window's own coordinates start inside its surface, which can have room for shadows round
    // it. The screenshot counts from the surface's corner, so this offset is added below.
    gtk_native_get_surface_transform(GTK_NATIVE(window), &left, &top);
    // textArea stays empty while the label has no size yet; answerBox then takes no shot and looks
    // again. With a 120.7 by 18.2 label at 20.5, 30 and an offset of 12, 12 it becomes
    // 120x18+32+42.
    if (text != nullptr && gtk_widget_compute_bounds(text, GTK_WIDGET(window), &bounds) &&
        bounds.size.width >= 1 && bounds.size.height >= 1) {
      box.textArea = std::to_string(static_cast<int>(bounds.size.width)) + "x" +
                     std::to_string(static_cast<int>(bounds.size.height)) + "+" +
                     std::to_string(static_cast<int>(bounds.origin.x + left)) + "+" +
                     std::to_string(static_cast<int>(bounds.origin.y + top));
    }
    return box;
  }
  return std::nullopt;
}

// Waits for the page's alert or confirmation window, describes it and answers it with key.
// On the main thread's behalf: the box over the main window, if any.
std::optional<SeenBox> lookForBox() {
  // GTK may only be used on the main thread, and the bridge's operations run off it, so findBox is
  // handed to the main loop and this thread waits. The promise can live on this stack because get
  // does not return before the value is set.
  std::promise<std::optional<SeenBox>> found;
  auto lookup = [](gpointer data) -> gboolean {
    static_cast<std::promise<std::optional<SeenBox>>*>(data)->set_value(findBox());
    // Once only: a second run would set a promise that already has its value.
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke(nullptr, lookup, &found);
  return found.get_future().get();
}

// Waits for the page's alert or confirmation window, describes it and answers it with key. Its
// message must read against its background in every theme: the box may still be drawing, so the
// shot is taken again for a while until it does.
Result<PageBridge::Json> answerBox(const PageBridge::Json& args) {
  // Can name several keys, such as Tab Return: xdotool takes each word after key as one more key
  // to press.
  const std::string key = args[0].get<std::string>();
  // The page calls this before it opens the box, so the box may not exist yet. 200 tries at 50 ms
  // give it about 10 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::optional<SeenBox> box = lookForBox();
    if (box) {
      double contrast = 0;
      // Up to 40 shots with 50 ms between them, about 2 s of waiting plus the time of the shots
      // themselves, ending early at 4.5, the contrast the page asks for. If that is never reached,
      // the last value goes to the page, whose check then fails.
      for (int shot = 0; shot < 40 && contrast < 4.5; ++shot) {
        if (shot > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Looked up anew for every shot, since the text's place is known only once the box has
        // been laid out.
        if (std::optional<SeenBox> drawn = lookForBox(); drawn && !drawn->textArea.empty()) {
          contrast = textContrast(drawn->xid, drawn->textArea);
        }
      }
      box->description["contrast"] = contrast;
      // --sync waits until the focus has really moved, so the key goes to the dialog and not to
      // the main window. timeout keeps a focus that never comes from blocking the test for good.
      std::string command =
          "timeout 10 xdotool windowfocus --sync " + std::to_string(box->xid) + " key " + key;
      if (std::system(command.c_str()) != 0) box->description["xdotool"] = "failed";
      return box->description.dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "FAILED: no dialog window for the page's box\n");
  std::_Exit(EXIT_FAILURE);
}

// The main window's WM_CLASS as xprop prints it, and the desktop entry's StartupWMClass.
Result<PageBridge::Json> windowClass(const PageBridge::Json&) {
  std::promise<unsigned long> found;
  // The same hand-over as in lookForBox: the windows are read on the main thread while this one
  // waits for the id.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        unsigned long xid = 0;
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(windows) && xid == 0; ++i) {
          auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
          g_object_unref(window);
          // No transient parent marks the main window; xid stays 0 when none is mapped.
          if (gtk_window_get_transient_for(window) == nullptr &&
              gtk_widget_get_mapped(GTK_WIDGET(window))) {
            xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
          }
        }
        static_cast<std::promise<unsigned long>*>(data)->set_value(xid);
        return G_SOURCE_REMOVE;
      },
      &found);
  const std::string command = "xprop -id " + std::to_string(found.get_future().get()) + " WM_CLASS";
  std::string wmClass;
  if (FILE* output = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, output) != nullptr) wmClass += buffer;
    pclose(output);
  }
  std::string startupWMClass;
  std::ifstream entry(DOVETUN_DESKTOP_ENTRY);
  for (std::string line; std::getline(entry, line);) {
    // 15 is the length of StartupWMClass= itself; if several lines match, the last one counts. An
    // entry file that cannot be read leaves the text empty, which the page's check refuses.
    if (line.starts_with("StartupWMClass=")) startupWMClass = line.substr(15);
  }
  return PageBridge::Json{{"wmClass", wmClass}, {"startupWMClass", startupWMClass}}.dump();
}

std::mutex holdMutex;
std::condition_variable holdReleased;
// Guarded by holdMutex. Set once and never cleared, so a Hold that comes after Release returns at
// once.
bool released = false;
std::atomic<int> startupCalls = 0;
// Written before startupCalls is raised, so once the page has seen the count, report reads the
// final value.
std::atomic<bool> startupOnMainThread = false;
// Set at the top of main, before the window is run, and only read after that.
std::thread::id mainThread;

Result<PageBridge::Json> report(const PageBridge::Json& args) {
  PageBridge::Json failures = PageBridge::Json::parse(args[0].get<std::string>(), nullptr, false);
  // The page is not told which thread the hook ran on, so this check is added to its failures
  // here.
  if (startupOnMainThread) {
    failures.push_back("start-up hook ran on the main thread");
  }
  ExitWithFailures(failures, "window test");
}

// A new operation also needs its name in the sorted list in kTest, which compares App's names
// exactly. The types given with each one are the arguments the bridge checks before the call; the
// page tests that by calling Echo with none, with two and with values that are not text.
void registerOperations(PageBridge& bridge) {
  using json = PageBridge::Json;
  bridge.Register("Echo", {ArgType::kString},
                  [](const json& args) -> Result<json> { return args[0]; });
  bridge.Register("Fail", {ArgType::kString}, [](const json& args) -> Result<json> {
    return Fail(args[0].get<std::string>());
  });
  // The page expects the operation's name in front, as in Throw: out of luck, unlike the text of
  // Fail, which must arrive unchanged.
  bridge.Register("Throw", {},
                  [](const json&) -> Result<json> { throw std::runtime_error("out of luck"); });
  bridge.Register("Hold", {}, [](const json&) -> Result<json> {
    std::unique_lock lock(holdMutex);
    // Waits with a predicate, so neither a stray wake-up nor a Release that came first can upset
    // it. If the bridge ran one call at a time, Release would never get its turn and the page
    // would hang here.
    holdReleased.wait(lock, [] { return released; });
    return "released";
  });
  bridge.Register("Release", {}, [](const json&) -> Result<json> {
    std::lock_guard lock(holdMutex);
    released = true;
    holdReleased.notify_all();
    return nullptr;
  });
  bridge.Register("OnMainThread", {}, [](const json&) -> Result<json> {
    return std::this_thread::get_id() == mainThread;
  });
  bridge.Register("StartupCalls", {},
                  [](const json&) -> Result<json> { return startupCalls.load(); });
  // The keys end with one zoom step in and one out, which cancel each other, so the later check of
  // the start width still holds.
  bridge.Register("PressBrowserKeys", {}, [](const json&) -> Result<json> {
    // Without a window manager the keyboard follows the pointer, so point at the window first.
    return std::system(
               "xdotool mousemove 100 100 key F5 ctrl+r ctrl+shift+r F7 F12 ctrl+shift+i "
               "ctrl+p ctrl+f ctrl+plus ctrl+minus") == 0;
  });
  bridge.Register("PressKeys", {ArgType::kString}, [](const json& args) -> Result<json> {
    return std::system(("xdotool mousemove 100 100 " + args[0].get<std::string>()).c_str()) == 0;
  });
  // The page expects a width of 400 / scale, within one CSS pixel; a scale of 1.5 makes that about
  // 267.
  bridge.Register("TextScale", {}, [](const json&) -> Result<json> {
    const char* scale = std::getenv("DOVETUN_TEST_TEXT_SCALE");
    return scale != nullptr ? std::atof(scale) : 1.0;
  });
  bridge.Register("WindowClass", {}, windowClass);
  bridge.Register("ExpectDark", {}, [](const json&) -> Result<json> {
    return std::getenv("DOVETUN_TEST_DARK") != nullptr;
  });
  bridge.Register("TypeUnicode", {}, [](const json&) -> Result<json> {
    return std::system("xdotool mousemove 100 100 key ctrl+shift+u e 9 space") == 0;
  });
  bridge.Register("AnswerBox", {ArgType::kString}, answerBox);
  bridge.Register("Report", {ArgType::kString}, report);
}

}  // namespace
}  // namespace dovetun

int main() {
  using namespace dovetun;
  mainThread = std::this_thread::get_id();
  // No input method daemon here: GTK's own simple one handles Ctrl+Shift+U.
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  PageBridge bridge;
  registerOperations(bridge);
  // frame.html is really among the files, so the page's iframe is refused by the policy and not
  // for want of a file.
  const PageFiles files = {
      {"index.html", {kIndex, "text/html"}},
      {"early.js", {kEarly, "text/javascript"}},
      {"test.js", {kTest, "text/javascript"}},
      {"frame.html", {"<!DOCTYPE html><p>frame</p>", "text/html"}},
  };
  // The width of 400 is what the page measures its start width against, so the two must change
  // together.
  Result<> run = RunWindow(
      {.title = "window test", .width = 400, .height = 300}, files,
      [](ContextPtr context) {
        if (context == nullptr || context->IsDone()) {
          std::fprintf(stderr, "FAILED: no live application context\n");
          std::_Exit(EXIT_FAILURE);
        }
        startupOnMainThread = std::this_thread::get_id() == mainThread;
        ++startupCalls;
      },
      bridge);
  // Reached only when RunWindow returns, as a finished test leaves through report; an orderly
  // close is therefore a failure too.
  std::fprintf(stderr, "window closed before the page reported: %s\n",
               run ? "no error" : run.error().Text().c_str());
  return EXIT_FAILURE;
}
