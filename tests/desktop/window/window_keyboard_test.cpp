// Runs the real window shell (under Xvfb) with the program's own page and a fake service, and goes
// through the page by keyboard alone with xdotool: add the first configuration from the empty
// list, then Tab and Shift+Tab round the whole page. A script added to the page checks where the
// focus is after each key and reports; the process exits 0 when every check holds.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/bridge/page_bridge.h"
#include "desktop/window/page_files.h"
#include "desktop/window/window.h"
#include "tests/desktop/window/page_report.h"

namespace dovetun {
namespace {

// The driver goes through path in order, pressing keys and polling up to 100 times at 20 ms, about
// 2 s, for the expected focus. A miss is noted and the walk goes on, so one report can hold
// several failures. The entry started is not a focus but a marker: that step waits for the
// StartProxy call, then 700 ms more, before it looks at the focus. Ids and button texts here must
// match the program's page.
constexpr const char* kDrive = R"(
'use strict';
const failures = [];
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// What has the focus: an element's id, or a card button's text and the card's name.
const focused = () => {
  const active = document.activeElement;
  const card = active?.closest?.('.proxy-card');
  if (card) return `${active.textContent} ${card.querySelector('.proxy-name').textContent}`;
  return active && active !== document.body ? active.id || active.tagName : 'nothing';
};
// Presses keys in the real window, then waits (bounded) for the focus to reach where it should.
async function press(keys, expected) {
  const command = keys.startsWith('type ') ? keys : 'key ' + keys;
  if (!(await App.PressKeys(command))) failures.push('xdotool failed: ' + command);
  let now = focused();
  for (let i = 0; i < 100 && now !== expected; i++) { await wait(20); now = focused(); }
  if (now !== expected) failures.push(`after ${keys}: focus on ${now}, not ${expected}`);
}

async function run() {
  for (let i = 0; i < 250 && getComputedStyle(document.getElementById('emptyState')).display === 'none'; i++) {
    await wait(20);
  }
  // Keys, and where the focus is after them: the first configuration added from the empty list
  // (its card's 启动 takes the focus, and has it again after a start), then round the page and past its ends, both ways.
  const path = [
    ['Tab', 'appAutoStart'], ['Tab', 'exportButton'], ['Tab', 'importButton'],
    ['Tab', 'addButton'], ['Tab', 'addFirstButton'],
    ['Return', 'configName'], ['type web', 'configName'], ['Tab', 'serverAddr'],
    ['type 1.2.3.4:7000', 'serverAddr'], ['Tab', 'tunnelAddr'], ['Tab', 'localAddr'],
    ['type 127.0.0.1:8080', 'localAddr'], ['Tab', 'subdomain'], ['type myapp', 'subdomain'],
    ['Return', '启动 web'],
    // Starting it: the button waits for its answer (and the listing after it) disabled.
    ['Return', 'started'],
    ['Tab', '编辑 web'], ['Tab', '日志 web'], ['Tab', '复制 web'], ['Tab', '删除 web'],
    ['Tab', 'appAutoStart'], ['Tab', 'exportButton'], ['Tab', 'importButton'],
    ['Tab', 'addButton'], ['Tab', '启动 web'], ['shift+Tab', 'addButton'],
    ['shift+Tab', 'importButton'], ['shift+Tab', 'exportButton'], ['shift+Tab', 'appAutoStart'],
    ['shift+Tab', '删除 web'], ['shift+Tab', '复制 web'], ['shift+Tab', '日志 web'],
    ['shift+Tab', '编辑 web'],
  ];
  for (const [keys, expected] of path) {
    if (expected !== 'started') {
      await press(keys, expected);
      continue;
    }
    await App.PressKeys('key ' + keys);
    for (let i = 0; i < 100 && !(await App.Started()); i++) await wait(20);
    await wait(700);  // past the listing 500 ms after a start
    if (focused() !== '启动 web') failures.push('after a start: focus on ' + focused());
  }
  await App.Report(JSON.stringify(failures));
}
run().catch((e) => App.Report(JSON.stringify(['drive script failed: ' + e])));
)";

// The configurations the fake service holds, as the page's listing gives them.
std::mutex configsMutex;
// Guarded by configsMutex, since the bridge can run operations on several threads at once.
PageBridge::Json configs = PageBridge::Json::array();
std::atomic<bool> started = false;

// Ends the process through ExitWithFailures, which does not return, so no value is given back. The
// last argument of parse turns exceptions off: text that is not JSON gives a discarded value
// instead.
Result<PageBridge::Json> report(const PageBridge::Json& args) {
  ExitWithFailures(PageBridge::Json::parse(args[0].get<std::string>(), nullptr, false),
                   "keyboard test");
}

// Registers what the page and the driver call. The fakes with state behind them are the listing,
// AddConfig and the pair StartProxy and Started; the auto-start and reconnect operations answer
// with a fixed value.
void registerOperations(PageBridge& bridge) {
  using json = PageBridge::Json;
  // Makes an operation that ignores its arguments and gives the same value each time. The value is
  // copied into the lambda, which outlives this call.
  const auto answer = [](json value) {
    return [value](const json&) -> Result<json> { return value; };
  };
  // The version is the records' text, another as soon as they change.
  bridge.Register("ListConfigsIfChanged", {ArgType::kString}, [](const json& args) -> Result<json> {
    std::lock_guard lock(configsMutex);
    json answer = {{"version", configs.dump()}};
    // With no configurations the version is []. A page that sends [] back gets only the version;
    // after an add the text differs and the records come along.
    if (answer["version"] != args[0]) answer["records"] = configs;
    return answer;
  });
  const std::vector<ArgType> eightTexts(8, ArgType::kString);
  bridge.Register("AddConfig", eightTexts, [](const json& args) -> Result<json> {
    std::lock_guard lock(configsMutex);
    // One fixed id is enough, as the driver adds a single configuration.
    configs.push_back({{"id", "feedfacefeedface"},
                       {"name", args[0]},
                       {"server_addr", args[1]},
                       {"tunnel_addr", args[2]},
                       {"local_addr", args[3]},
                       {"subdomain", args[4]},
                       {"proto", args[5]},
                       {"proxy_port", args[6]},
                       {"auto_start", false},
                       {"status", "stopped"}});
    return "feedfacefeedface";
  });
  bridge.Register("StartProxy", {ArgType::kString}, [](const json&) -> Result<json> {
    // Only the flag changes: the record stays stopped, so the card keeps its 启动 button, the one
    // the driver looks for after the start.
    started = true;
    return nullptr;
  });
  bridge.Register("Started", {}, [](const json&) -> Result<json> { return started.load(); });
  bridge.Register("SetAutoStart", {ArgType::kString, ArgType::kBool}, answer(nullptr));
  bridge.Register("SetReconnect", {ArgType::kString, ArgType::kBool}, answer(nullptr));
  bridge.Register("GetAutoStartEnabled", {}, answer(false));
  bridge.Register("GetLoadFailure", {}, answer(nullptr));
  bridge.Register("SetAppAutoStart", {ArgType::kBool}, answer(nullptr));
  // Takes the rest of an xdotool command, such as key Tab or type web. It answers false when the
  // command fails, which the driver's press notes as a failure.
  bridge.Register("PressKeys", {ArgType::kString}, [](const json& args) -> Result<json> {
    // Without a window manager the keyboard follows the pointer, so point at the window first.
    return std::system(("xdotool mousemove 100 100 " + args[0].get<std::string>()).c_str()) == 0;
  });
  bridge.Register("Report", {ArgType::kString}, report);
}

}  // namespace
}  // namespace dovetun

int main() {
  using namespace dovetun;
  PageBridge bridge;
  registerOperations(bridge);
  // The program's page, with the test's script after the page's own.
  PageFiles files = FrontendFiles();
  // A copy that can be edited, static so that it lasts as long as the process and not just main's
  // scope.
  static std::string index(files.at("index.html").content);
  const std::string pageScript = R"(<script src="app.js"></script>)";
  const std::size_t at = index.find(pageScript);
  // The exact tag must be found: without this stop the driver would not be loaded and no report
  // would ever come.
  if (at == std::string::npos) {
    std::fprintf(stderr, "FAILED: index.html does not load app.js\n");
    return EXIT_FAILURE;
  }
  // Plain script tags run in document order, so the driver starts once app.js has run.
  index.insert(at + pageScript.size(), R"(<script src="drive.js"></script>)");
  files["index.html"] = {index, "text/html"};
  files["drive.js"] = {kDrive, "text/javascript"};
  Result<> run = RunWindow(
      {.title = "Dovetun Client", .width = 800, .height = 600}, files, [](ContextPtr) {}, bridge);
  // A finished test leaves through the Report operation, so coming back from RunWindow at all is a
  // failure.
  std::fprintf(stderr, "window closed before the page reported: %s\n",
               run ? "no error" : run.error().Text().c_str());
  return EXIT_FAILURE;
}
