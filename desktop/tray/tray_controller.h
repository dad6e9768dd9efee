#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/tray/tray.h"

namespace dovetun {

class App;

// Keeps the tray showing the App's runs and acts on its menu: a worker thread lists the runs
// every second (the App's calls may wait for its start-up, so never on the window's thread) and
// starts or stops the configurations the menu asks for.
class TrayController {
 public:
  using MakeTray = std::function<std::unique_ptr<Tray>(TrayActions)>;

  // Makes the tray with make; its click and "显示窗口" call showWindow,
  // "退出" calls quit. app must outlive the controller.
  TrayController(App& app, const MakeTray& make, std::function<void()> showWindow,
                 std::function<void()> quit);
  // Ends the worker thread, waiting for a call into the App it is in.
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  Tray& Icon() { return *tray; }

 private:
  void toggle(const std::string& id);
  void work();
  // Starts or stops id by its state in the view last shown. Outside mu.
  void act(const std::string& id);

  App& app;
  std::unique_ptr<Tray> tray;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> toggles;  // under mu
  bool stopping = false;            // under mu
  TrayView shown;                   // the worker's own
  std::thread worker;
};

}  // namespace dovetun
