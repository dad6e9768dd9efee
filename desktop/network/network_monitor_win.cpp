// The network list manager's connectivity on a thread of its own, in a multithreaded COM
// apartment of its own (so the caller's threads need none). In that apartment the manager's events
// arrive on COM's own threads and need no message loop; the sink there only wakes the monitor's
// thread, which reads the connectivity and calls the callback itself, as it does when it polls.
#include <ocidl.h>

#include <condition_variable>
#include <utility>

#include "common/com_object_win.h"
#include "desktop/network/network_list_monitor_win.h"
#include "desktop/network/system_network_monitor.h"

namespace dovetun {

struct NetworkListMonitor::Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  bool stopping = false;

  void Ring() {
    {
      std::lock_guard lock(mu);
      changed = true;
    }
    cv.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
  }
};

namespace {

// Any route beyond this machine counts, also one without internet access: the relay server may
// be on the local network.
constexpr NLM_CONNECTIVITY kReachesOut = static_cast<NLM_CONNECTIVITY>(
    NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV4_LOCALNETWORK |
    NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_SUBNET |
    NLM_CONNECTIVITY_IPV6_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_INTERNET);

// Without the manager nothing is known, and auto-connect must not wait for nothing.
bool reachesOut(INetworkListManager* manager) {
  NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
  if (manager == nullptr || FAILED(manager->GetConnectivity(&connectivity))) return true;
  return (connectivity & kReachesOut) != 0;
}

// Receives the manager's connectivity events, on any thread, and only wakes the monitor's thread.
// It keeps the wake-up alive, so a late event after the monitor has gone does no harm.
class ConnectivitySink final : public ComObject<INetworkListManagerEvents> {
 public:
  explicit ConnectivitySink(std::shared_ptr<NetworkListMonitor::Wakeup> wakeup)
      : ComObject({&IID_INetworkListManagerEvents}), wakeup(std::move(wakeup)) {}

  HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY) override {
    wakeup->Ring();
    return S_OK;
  }

 private:
  std::shared_ptr<NetworkListMonitor::Wakeup> wakeup;
};

// Advises sink on the manager's connectivity events. Returns the connection point, with cookie
// set for its Unadvise, or nullptr where the manager sends no events.
IConnectionPoint* subscribe(INetworkListManager* manager, IUnknown* sink, DWORD& cookie) {
  IConnectionPointContainer* container = nullptr;
  if (FAILED(manager->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(&container)))) {
    return nullptr;
  }
  IConnectionPoint* point = nullptr;
  if (FAILED(container->FindConnectionPoint(IID_INetworkListManagerEvents, &point))) {
    point = nullptr;
  }
  container->Release();
  if (point != nullptr && FAILED(point->Advise(sink, &cookie))) {
    point->Release();
    point = nullptr;
  }
  return point;
}

}  // namespace

INetworkListManager* MakeSystemNetworkListManager() {
  INetworkListManager* manager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                              IID_INetworkListManager, reinterpret_cast<void**>(&manager)))) {
    return nullptr;
  }
  return manager;
}

NetworkListMonitor::NetworkListMonitor(NetworkListOptions options)
    : options(std::move(options)), wakeup(std::make_shared<Wakeup>()) {
  std::promise<void> first;
  auto firstRead = first.get_future();
  thread = std::thread([this, first = std::move(first)]() mutable { run(first); });
  firstRead.wait();
}

NetworkListMonitor::~NetworkListMonitor() {
  wakeup->Stop();
  thread.join();
}

void NetworkListMonitor::SetOnChange(std::function<void()> callback) {
  std::lock_guard lock(callbackMu);
  onChange = std::move(callback);
}

void NetworkListMonitor::run(std::promise<void>& firstRead) {
  bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  INetworkListManager* manager = com ? options.makeManager() : nullptr;
  IConnectionPoint* events = nullptr;
  DWORD cookie = 0;
  if (manager != nullptr) {
    auto* sink = new ConnectivitySink(wakeup);
    events = subscribe(manager, sink, cookie);
    sink->Release();  // the manager holds it while subscribed
  }
  hearsEvents = events != nullptr;
  // Read after subscribing, so that no change falls between the two.
  online = reachesOut(manager);
  firstRead.set_value();

  // An event only says that something changed: the connectivity is read here, as when polling.
  auto interval = events != nullptr ? options.safetyInterval : options.pollInterval;
  std::unique_lock lock(wakeup->mu);
  while (manager != nullptr) {
    wakeup->cv.wait_for(lock, interval, [this] { return wakeup->changed || wakeup->stopping; });
    if (wakeup->stopping) break;
    wakeup->changed = false;
    lock.unlock();
    readAndTell(manager);
    lock.lock();
  }
  lock.unlock();

  if (events != nullptr) {
    events->Unadvise(cookie);
    events->Release();
  }
  if (manager != nullptr) manager->Release();
  if (com) CoUninitialize();
}

void NetworkListMonitor::readAndTell(INetworkListManager* manager) {
  bool now = reachesOut(manager);
  if (now == online.exchange(now)) return;
  std::lock_guard lock(callbackMu);
  if (onChange) onChange();
}

std::shared_ptr<NetworkMonitor> SystemNetworkMonitor() {
  return std::make_shared<NetworkListMonitor>();
}

// The network list manager's monitor already follows the network on a thread of its own.
std::shared_ptr<NetworkMonitor> SystemNetworkMonitorOnOwnThread() { return SystemNetworkMonitor(); }

}  // namespace dovetun
