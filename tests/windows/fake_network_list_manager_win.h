/*
 * Stands in for the system's network list manager, with one object answering for the manager, the
 * connection point container and the connection point. A client asks for the container, finds the
 * point, advises its sink and later unadvises it; Change plays the system's part in between.
 * Reference counts are kept but never delete the object, so its owner must keep it alive until
 * clients are done with it.
 */
#pragma once

// A network list manager whose connectivity the test sets, and whose connection point for
// connectivity events accepts a sink, refuses it, or is missing.
#include <netlistmgr.h>
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <atomic>
#include <mutex>

namespace dovetun::testing {

class FakeNetworkListManager final : public INetworkListManager,
                                     public IConnectionPointContainer,
                                     public IConnectionPoint {
 public:
  // Each value but Sent breaks the subscription at one step: NoContainer in QueryInterface,
  // NoConnectionPoint in FindConnectionPoint, Refused in Advise.
  enum class Events { Sent, Refused, NoConnectionPoint, NoContainer };
  // Not zero, so that UnadvisedCookie can tell a finished Unadvise from none.
  static constexpr DWORD kCookie = 42;

  FakeNetworkListManager(Events events, NLM_CONNECTIVITY connectivity)
      : events(events), connectivity(connectivity) {}

  // Sets the connectivity and, with tell, calls the advised sink on the caller's thread, as the
  // system calls it on one of its own.
  void Change(NLM_CONNECTIVITY now, bool tell) {
    // Stored before the sink is called, so a sink that asks GetConnectivity from its callback gets
    // the new value.
    connectivity = now;
    INetworkListManagerEvents* told = nullptr;
    {
      // The lock covers only taking a reference. The call itself runs without it, so the sink may
      // call Unadvise from its callback without a deadlock, and an Unadvise on another thread
      // cannot free the sink in mid-call.
      std::lock_guard lock(mu);
      told = tell ? sink : nullptr;
      if (told != nullptr) told->AddRef();
    }
    if (told == nullptr) return;
    told->ConnectivityChanged(now);
    told->Release();
  }

  bool Subscribed() {
    std::lock_guard lock(mu);
    return sink != nullptr;
  }
  DWORD UnadvisedCookie() {
    std::lock_guard lock(mu);
    return unadvised;
  }
  // Counts from 0, not 1, as the owner holds no reference: 0 means that clients have released all
  // they took.
  ULONG References() const { return refs.load(); }

  // IUnknown, for all three interfaces.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is reached through three bases, so one is picked for good: COM expects the same
    // IUnknown pointer on every request.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_INetworkListManager) {
      *object = static_cast<INetworkListManager*>(this);
    } else if (iid == IID_IConnectionPointContainer && events != Events::NoContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  // INetworkListManager: only the connectivity.
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* value) override {
    *value = connectivity.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }

  // IConnectionPointContainer: the one point, for connectivity events.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    *point = nullptr;
    if (iid != IID_INetworkListManagerEvents || events == Events::NoConnectionPoint) {
      return CONNECT_E_NOCONNECTION;
    }
    *point = this;
    // The pointer handed out carries its own reference, which the caller releases.
    AddRef();
    return S_OK;
  }

  // IConnectionPoint: one sink at most.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* unknown, DWORD* cookie) override {
    if (events == Events::Refused) return CONNECT_E_ADVISELIMIT;
    // Held while the sink's QueryInterface runs, so the sink must not call back into a method here
    // that takes the lock.
    std::lock_guard lock(mu);
    if (sink != nullptr) return CONNECT_E_ADVISELIMIT;
    // On success this fills sink and adds the reference that Unadvise gives back.
    if (FAILED(unknown->QueryInterface(IID_INetworkListManagerEvents,
                                       reinterpret_cast<void**>(&sink)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = kCookie;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    std::lock_guard lock(mu);
    // A wrong cookie or a second Unadvise changes nothing, so unadvised keeps the cookie of the
    // last one that succeeded.
    if (sink == nullptr || cookie != kCookie) return CONNECT_E_NOCONNECTION;
    sink->Release();
    sink = nullptr;
    unadvised = cookie;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = IID_INetworkListManagerEvents;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  GetConnectionPointContainer(IConnectionPointContainer** container) override {
    *container = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

 private:
  const Events events;
  // Atomic, as the test may change it while a client reads it on another thread.
  std::atomic<NLM_CONNECTIVITY> connectivity;
  std::atomic<ULONG> refs{0};
  // Guards sink and unadvised.
  std::mutex mu;
  INetworkListManagerEvents* sink = nullptr;
  DWORD unadvised = 0;
};

}  // namespace dovetun::testing
