// Runs the real window shell (under Xvfb) with a test page and a fake service. The page drives
// the checks through the bridge and reports them; the process exits 0 when all of them hold.
#include "desktop/window/window.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/window/page_bridge.h"

namespace dovetun {
namespace {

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
        JSON.stringify(['Echo', 'Fail', 'Hold', 'OnMainThread', 'PressBrowserKeys', 'Release', 'Report', 'StartupCalls', 'Throw']),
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

  // Browser keys do nothing: a reload would start this script again on a fresh page.
  check(await App.PressBrowserKeys() === true, 'xdotool ran');
  await wait(1000);
  check(window.stillHere === marker && sessionStorage.getItem('loads') === '1',
        'browser keys ignored, loads: ' + sessionStorage.getItem('loads'));

  await App.Report(JSON.stringify(failures));
}
run().catch((e) => App.Report(JSON.stringify(['test script failed: ' + e])));
)";

std::mutex holdMutex;
std::condition_variable holdReleased;
bool released = false;
std::atomic<int> startupCalls = 0;
std::atomic<bool> startupOnMainThread = false;
std::thread::id mainThread;

Result<PageBridge::Json> report(const PageBridge::Json& args) {
  PageBridge::Json failures = PageBridge::Json::parse(args[0].get<std::string>(), nullptr, false);
  if (startupOnMainThread) {
    failures.push_back("start-up hook ran on the main thread");
  }
  for (const auto& failure : failures) {
    std::fprintf(stderr, "FAILED: %s\n", failure.dump().c_str());
  }
  std::fprintf(stderr, "%s\n", failures.empty() ? "window test passed" : "window test failed");
  std::fflush(nullptr);
  std::_Exit(failures.empty() ? EXIT_SUCCESS : EXIT_FAILURE);
}

void registerOperations(PageBridge& bridge) {
  using json = PageBridge::Json;
  bridge.Register("Echo", {ArgType::String},
                  [](const json& args) -> Result<json> { return args[0]; });
  bridge.Register("Fail", {ArgType::String}, [](const json& args) -> Result<json> {
    return Fail(args[0].get<std::string>());
  });
  bridge.Register("Throw", {},
                  [](const json&) -> Result<json> { throw std::runtime_error("out of luck"); });
  bridge.Register("Hold", {}, [](const json&) -> Result<json> {
    std::unique_lock lock(holdMutex);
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
  bridge.Register("PressBrowserKeys", {}, [](const json&) -> Result<json> {
    // Without a window manager the keyboard follows the pointer, so point at the window first.
    return std::system(
               "xdotool mousemove 100 100 key F5 ctrl+r ctrl+shift+r F7 F12 ctrl+shift+i "
               "ctrl+p ctrl+f ctrl+plus ctrl+minus") == 0;
  });
  bridge.Register("Report", {ArgType::String}, report);
}

}  // namespace
}  // namespace dovetun

int main() {
  using namespace dovetun;
  mainThread = std::this_thread::get_id();
  PageBridge bridge;
  registerOperations(bridge);
  const PageFiles files = {
      {"index.html", {kIndex, "text/html"}},
      {"early.js", {kEarly, "text/javascript"}},
      {"test.js", {kTest, "text/javascript"}},
  };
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
  std::fprintf(stderr, "window closed before the page reported: %s\n",
               run ? "no error" : run.error().Text().c_str());
  return EXIT_FAILURE;
}
