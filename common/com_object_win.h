#pragma once

// IUnknown for the program's own COM objects (event sinks, handlers, test fakes). Windows-only.
#include <unknwn.h>

#include <atomic>
#include <utility>
#include <vector>

namespace dovetun {

// Implements IUnknown for an object of Interface: QueryInterface answers IUnknown and each of
// iids with Interface, and the last Release deletes the object. It starts with one reference.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(std::vector<const IID*> iids) : iids_(std::move(iids)) {}
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
    if (!known) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<const IID*> iids_;
  std::atomic<ULONG> references_{1};
};

}  // namespace dovetun
