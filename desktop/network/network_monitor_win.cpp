// The network list manager's connectivity, read every few seconds on a thread of its own (a COM
// apartment of its own, so the caller's threads need none).
#include <netlistmgr.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/network/system_network_monitor.h"

namespace dovetun {
namespace {

constexpr std::chrono::seconds kPollInterval{2};

// Any route beyond this machine counts, also one without internet access: the relay server may
// be on the local network.
constexpr NLM_CONNECTIVITY kReachesOut = static_cast<NLM_CONNECTIVITY>(
    NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV4_LOCALNETWORK |
    NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_SUBNET |
    NLM_CONNECTIVITY_IPV6_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_INTERNET);

class NetworkListMonitor final : public NetworkMonitor {
 public:
  NetworkListMonitor() {
    std::promise<void> first;
    auto firstRead = first.get_future();
    poller = std::thread([this, first = std::move(first)]() mutable { poll(first); });
    firstRead.wait();
  }

  ~NetworkListMonitor() override {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    stop.notify_all();
    poller.join();
  }

  bool IsOnline() override { return online.load(); }

  void SetOnChange(std::function<void()> callback) override {
    std::lock_guard lock(callbackMu);
    onChange = std::move(callback);
  }

 private:
  void poll(std::promise<void>& first) {
    bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    INetworkListManager* manager = nullptr;
    if (com &&
        FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                IID_INetworkListManager, reinterpret_cast<void**>(&manager)))) {
      manager = nullptr;
    }
    // Without the manager nothing is known, and auto-connect must not wait for nothing.
    online = read(manager);
    first.set_value();
    std::unique_lock lock(mu);
    while (manager != nullptr && !stop.wait_for(lock, kPollInterval, [this] { return stopping; })) {
      bool now = read(manager);
      if (now == online.exchange(now)) continue;
      lock.unlock();
      {
        std::lock_guard callbackLock(callbackMu);
        if (onChange) onChange();
      }
      lock.lock();
    }
    if (manager != nullptr) manager->Release();
    if (com) CoUninitialize();
  }

  static bool read(INetworkListManager* manager) {
    NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
    if (manager == nullptr || FAILED(manager->GetConnectivity(&connectivity))) return true;
    return (connectivity & kReachesOut) != 0;
  }

  std::atomic<bool> online{true};
  std::mutex mu;
  std::condition_variable stop;
  bool stopping = false;
  std::mutex callbackMu;
  std::function<void()> onChange;
  std::thread poller;
};

}  // namespace

std::shared_ptr<NetworkMonitor> SystemNetworkMonitor() {
  return std::make_shared<NetworkListMonitor>();
}

// The network list manager's monitor already reads on a thread of its own.
std::shared_ptr<NetworkMonitor> SystemNetworkMonitorOnOwnThread() { return SystemNetworkMonitor(); }

}  // namespace dovetun
