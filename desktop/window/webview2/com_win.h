#pragma once

// Small COM helpers for the Windows window shell: an owning interface pointer and event handlers
// made from callables (with Widen and Narrow at hand). Windows-only.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/com_object_win.h"
#include "common/error.h"
#include "common/os_error.h"
#include "common/utf16_win.h"

namespace dovetun {

// Holds one reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(T* pointer) : pointer_(pointer) {  // NOLINT: takes a new reference, as AddRef would
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.pointer_) {}
  ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComRef() {
    if (pointer_ != nullptr) pointer_->Release();
  }

  // Adopts a reference the caller already holds (an out parameter's).
  static ComRef Adopt(T* pointer) {
    ComRef ref;
    ref.pointer_ = pointer;
    return ref;
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For out parameters: releases what is held and gives the slot.
  T** Put() {
    *this = ComRef();
    return &pointer_;
  }

  // Returns the object's interface I (by its IID), or an empty reference.
  template <typename I>
  ComRef<I> Query(const IID& iid) const {
    ComRef<I> result;
    if (pointer_ != nullptr) pointer_->QueryInterface(iid, reinterpret_cast<void**>(result.Put()));
    return result;
  }

 private:
  T* pointer_ = nullptr;
};

// A COM object implementing one interface that is IUnknown plus one method Invoke (the SDK's
// completion and event handlers), forwarding Invoke to a callable.
template <typename Interface, typename Function, typename Args>
class Handler;

template <typename Interface, typename Function, typename... Args>
class Handler<Interface, Function, std::tuple<Args...>> final : public ComObject<Interface> {
 public:
  Handler(const IID& iid, Function function)
      : ComObject<Interface>({&iid}), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  Function function_;
};

template <typename Method>
struct InvokeArguments;
template <typename Class, typename... Args>
struct InvokeArguments<HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  using Tuple = std::tuple<Args...>;
};

// Returns a new handler object for Interface (whose IID is iid) calling function.
template <typename Interface, typename Function>
ComRef<Interface> MakeHandler(const IID& iid, Function function) {
  using Args = typename InvokeArguments<decltype(&Interface::Invoke)>::Tuple;
  return ComRef<Interface>::Adopt(new Handler<Interface, Function, Args>(iid, std::move(function)));
}

// Takes a text the callee allocated with CoTaskMemAlloc, and frees it.
inline std::wstring TakeCoText(LPWSTR text) {
  std::wstring result(text != nullptr ? text : L"");
  CoTaskMemFree(text);
  return result;
}

// Returns an error "what: <the system's text for result>", or "what: HRESULT 0x..." when the
// system has no text for it.
inline Error HresultError(std::string_view what, HRESULT result) {
  Error system = OsError(static_cast<int>(result));
  if (system.Text().starts_with("winapi error #")) {
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT 0x%08lx", static_cast<unsigned long>(result));
    return Error(std::string(what) + ": " + code, system.Code());
  }
  return Error::Wrap(what, system);
}

}  // namespace dovetun
