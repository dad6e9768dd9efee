/*
 * Hands clicks and refreshes to one worker thread. A click only queues its id under mu and signals
 * wake; the worker drains the queue through act() before it builds the next TrayView, so that view
 * is taken after the clicked run was started or stopped. The tray is called only when the view
 * differs from the last one. mu guards the queue and the stop flag, while shown needs no lock
 * because only the worker touches it.
 */
#include "desktop/tray/tray_controller.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "desktop/live/process_stamp.h"
#include "desktop/service/app.h"
#include "desktop/tray/tray_view.h"

namespace dovetun {
namespace {

// Often enough that the menu and the tooltip follow a run's change as the page does.
constexpr std::chrono::seconds kRefreshInterval{1};

}  // namespace

TrayController::TrayController(App& app, const MakeTray& make, std::function<void()> showWindow,
                               std::function<void()> quit)
    : app(app) {
  tray = make({.showWindow = std::move(showWindow),
               .toggle = [this](const std::string& id) { toggle(id); },
               .quit = std::move(quit)});
  // Started last, since work() uses tray.
  worker = std::thread([this] { work(); });
}

TrayController::~TrayController() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  worker.join();
}

void TrayController::toggle(const std::string& id) {
  {
    std::lock_guard lock(mu);
    toggles.push_back(id);
  }
  wake.notify_all();
}

void TrayController::work() {
  std::unique_lock lock(mu);
  while (!stopping) {
    while (!toggles.empty()) {
      std::string id = std::move(toggles.front());
      toggles.pop_front();
      // act() may block in the App, so the lock is dropped for toggle() to go on queuing; the loop
      // then tests the queue again.
      lock.unlock();
      act(id);
      lock.lock();
    }
    lock.unlock();
    TrayView view = DescribeRuns(app.ListConfigs(), app.ListLive(), CurrentProcessId());
    if (view != shown) {
      shown = std::move(view);
      tray->Show(shown);
    }
    lock.lock();
    // The predicate is tested before sleeping, so a click or stop that came during the refresh is
    // not slept through.
    wake.wait_for(lock, kRefreshInterval, [this] { return stopping || !toggles.empty(); });
  }
}

void TrayController::act(const std::string& id) {
  auto entry = std::ranges::find(shown.entries, id, &TrayEntry::id);
  if (entry == shown.entries.end()) return;
  switch (entry->state) {
    case TrayRunState::kElsewhere:
      return;
    case TrayRunState::kStopped:
    case TrayRunState::kFailed:
      if (auto started = app.StartProxy(id); !started) {
        Log("tray: start " + id + ": " + started.error().Text());
      }
      return;
    case TrayRunState::kWaiting:
    case TrayRunState::kRunning:
    case TrayRunState::kReconnecting:
      if (auto stopped = app.StopProxy(id); !stopped) {
        Log("tray: stop " + id + ": " + stopped.error().Text());
      }
      return;
  }
}

}  // namespace dovetun
