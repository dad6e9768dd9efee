/*
 * Plays the WebView2 runtime inside the test process: COM objects that write down what the shell
 * asks of them, and methods with which a test acts as the page, the user or the runtime. The
 * function from Factory makes a helper window on the thread that calls it, and environment,
 * controller and view then come one after another through actions posted to that window. The
 * test's own calls are sent to the same window, so the shell's event handlers run on its thread
 * while the test waits for them. Both sides share one State, whose record is read and changed
 * under a mutex. The methods that raise events need the view, controller or environment to exist
 * first.
 */
#include "tests/windows/fake_webview/fake_webview.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "desktop/window/webview2/com_win.h"
#include "unimplemented.h"  // generated from the SDK header

namespace dovetun::testing {

// The mutex guards record alone; the other members are used without it. The references to
// environment and view keep those two objects alive for posted actions that capture a plain this.
struct FakeWebView::State {
  std::mutex mutex;
  std::condition_variable changed;
  WebViewRecord record;
  HWND helper = nullptr;  // a message-only window on the window's thread
  bool completeNavigationAtOnce = true;
  HRESULT environmentResult = S_OK;
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2> view;
  ICoreWebView2Controller* controller = nullptr;  // the shell holds it as long as the view

  // Applies change to the record and wakes whoever sits in WaitFor. The change runs with the mutex
  // held, and a std::mutex cannot be locked twice by one thread, so it must not call update,
  // Record or WaitFor. Notifying after the inner block has ended spares the woken thread a second
  // wait for the lock.
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex);
      change(record);
    }
    changed.notify_all();
  }
};

namespace {

using State = FakeWebView::State;
// Carries a pointer to a std::function in lParam. wParam tells who owns it: 1 from later, where
// the message does, and 0 from onWindowThread, where the sender does.
constexpr UINT kRunMessage = WM_APP + 7;

// Returned strings are freed by the receiver with CoTaskMemFree, so they have to come from
// CoTaskMemAlloc. The extra element is for the terminating null: "GET" takes four wchar_t.
LPWSTR coText(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  wcscpy(copy, text.c_str());
  return copy;
}

// Windows calls this on the thread that created the helper window, whichever thread sent or posted
// the message; that is how an action changes threads.
LRESULT CALLBACK helperProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kRunMessage) return DefWindowProcW(window, message, wParam, lParam);
  auto* action = reinterpret_cast<std::function<void()>*>(lParam);
  (*action)();
  // An action that was sent is a local of onWindowThread, whose thread is still blocked in
  // SendMessageW, and must not be deleted here.
  if (wParam != 0) delete action;  // posted actions belong to the message
  return 0;
}

// Runs action later on the window's thread, as the real web view calls its handlers.
void later(State& state, std::function<void()> action) {
  // Returns before the action has run. It runs when the window's thread next dispatches messages,
  // so that thread needs a running message loop, and whatever the action captures must live until
  // then.
  PostMessageW(state.helper, kRunMessage, 1,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(action))));
}

// For objects created here, whose first reference is adopted. Pointers that belong to someone
// else, such as handlers passed in, go through ComRef's constructor instead.
template <typename T, typename... Args>
ComRef<T> make(Args&&... args) {
  return ComRef<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Keeps the values in the record rather than in itself, so a test can check them by name. It
// answers to all four interface ids because a caller reaches the newer settings by querying for
// the later versions.
class Settings final : public ComObject<UnimplementedICoreWebView2Settings4> {
 public:
  explicit Settings(State& state)
      : ComObject({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                   &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4}),
        state_(state) {}

// #Name turns the property's name into the key: put_IsStatusBarEnabled(FALSE) stores FALSE under
// "IsStatusBarEnabled". A second call for the same property replaces the first value.
#define DOVETUN_FAKE_SETTING(Name)                                                 \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                      \
    state_.update([&](WebViewRecord& record) { record.settings[#Name] = value; }); \
    return S_OK;                                                                   \
  }
  DOVETUN_FAKE_SETTING(IsScriptEnabled)
  DOVETUN_FAKE_SETTING(IsWebMessageEnabled)
  DOVETUN_FAKE_SETTING(AreDefaultScriptDialogsEnabled)
  DOVETUN_FAKE_SETTING(IsStatusBarEnabled)
  DOVETUN_FAKE_SETTING(AreDevToolsEnabled)
  DOVETUN_FAKE_SETTING(AreDefaultContextMenusEnabled)
  DOVETUN_FAKE_SETTING(IsZoomControlEnabled)
  DOVETUN_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
  DOVETUN_FAKE_SETTING(IsGeneralAutofillEnabled)
  DOVETUN_FAKE_SETTING(IsPasswordAutosaveEnabled)
#undef DOVETUN_FAKE_SETTING

 private:
  State& state_;
};

// What the shell answered to a resource request. The fields are public because Served reads them
// directly instead of going through the COM getters.
class Response final : public ComObject<UnimplementedICoreWebView2WebResourceResponse> {
 public:
  Response(int status, std::wstring headers, std::string content)
      : ComObject({&IID_ICoreWebView2WebResourceResponse}),
        status(status),
        headers(std::move(headers)),
        content(std::move(content)) {}
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
    *value = status;
    return S_OK;
  }
  int status;
  std::wstring headers;
  std::string content;
};

class Request final : public ComObject<UnimplementedICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri)
      : ComObject({&IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coText(uri_);
    return S_OK;
  }
  // Reports GET for each request, since Served is given an address and no method.
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = coText(L"GET");
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Carries a request to the shell's handler and its response back: the handler calls put_Response,
// and Served looks at response_ once the handler has returned.
class ResourceRequestedArgs final
    : public ComObject<UnimplementedICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceRequestedArgs(std::wstring uri)
      : ComObject({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(make<Request>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // A COM out pointer hands the caller a reference of its own to release; without this AddRef
    // that release would take away the one request_ holds.
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = ComRef<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    // With no response set yet, the caller gets null together with S_OK.
    if (response_) response_->AddRef();
    *response = response_.get();
    return S_OK;
  }
  ComRef<ICoreWebView2WebResourceResponse> response_;

 private:
  ComRef<Request> request_;
};

// The handler's verdict comes back through put_Cancel; Starting reads cancel after the handler has
// returned, so a later change has no effect on the navigation.
class NavigationStartingArgs final
    : public ComObject<UnimplementedICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationStartingArgs(std::wstring uri)
      : ComObject({&IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coText(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
};

// Each navigation that gets as far as completing is reported as a success; there is no way here to
// raise a failed one.
class NavigationCompletedArgs final
    : public ComObject<UnimplementedICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs() : ComObject({&IID_ICoreWebView2NavigationCompletedEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
};

// As with a navigation, the verdict is read back after the handler returns: OpenWindow reports
// whether put_Handled was called with a true value.
class NewWindowArgs final
    : public ComObject<UnimplementedICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri)
      : ComObject({&IID_ICoreWebView2NewWindowRequestedEventArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coText(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  std::wstring uri_;
};

// Source and text are both the test's choice, so a message can be made to come from any address
// and the shell's check of the source can be exercised.
class MessageArgs final : public ComObject<UnimplementedICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : ComObject({&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = coText(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    *value = coText(text_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring text_;
};

class ProcessFailedArgs final : public ComObject<UnimplementedICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : ComObject({&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    *value = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Stands for the answer to a script dialog that is given after the handler has returned. It asks
// accepted_ at completion and not at creation, so an Accept made in between counts.
class Deferral final : public ComObject<UnimplementedICoreWebView2Deferral> {
 public:
  Deferral(State& state, std::function<bool()> accepted)
      : ComObject({&IID_ICoreWebView2Deferral}), state_(state), accepted_(std::move(accepted)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    // Asked before update takes the mutex, so the callback does not run under the lock.
    bool accepted = accepted_();
    state_.update([&](WebViewRecord& record) { record.dialogAnswers.push_back(accepted); });
    return S_OK;
  }

 private:
  State& state_;
  std::function<bool()> accepted_;
};

// The answer reaches the record through the deferral alone: a handler that takes none leaves no
// entry in dialogAnswers, even if it calls Accept.
class ScriptDialogArgs final
    : public ComObject<UnimplementedICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  ScriptDialogArgs(State& state, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, std::wstring message)
      : ComObject({&IID_ICoreWebView2ScriptDialogOpeningEventArgs}),
        state_(state),
        kind_(kind),
        message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* value) override {
    *value = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* value) override {
    *value = coText(message_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    // OpenScriptDialog drops its reference as soon as the handler returns, while the deferral may
    // be completed much later. The captured reference keeps accepted_ readable until then.
    ComRef<ScriptDialogArgs> self(this);
    auto made = make<Deferral>(state_, [self] { return self->accepted_.load(); });
    // One reference for the caller; the one held by made goes at the end of this method.
    made->AddRef();
    *deferral = made.get();
    return S_OK;
  }

 private:
  State& state_;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::wstring message_;
  // Atomic, so that Accept and the deferral's Complete may come from different threads.
  std::atomic<bool> accepted_{false};
};

// Holds the shell's event handlers and raises them. The methods the shell calls write to the
// record; Starting, Served and Completed are the steps of a navigation and have to run on the
// window's thread.
class View final : public ComObject<UnimplementedICoreWebView2> {
 public:
  explicit View(State& state)
      : ComObject({&IID_ICoreWebView2}), state_(state), settings_(make<Settings>(state)) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    settings_->AddRef();
    *settings = settings_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    // The call and its completion are recorded apart, as AddScript and ScriptAdded, so a test can
    // see whether Navigate came before the script was in place.
    state_.update([&](WebViewRecord& record) {
      record.calls.push_back(L"AddScript");
      record.script = script;
    });
    // The caller's pointer need not outlive this call, so the posted action holds a reference. A
    // null handler is allowed and is merely not invoked.
    ComRef<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(done);
    later(state_, [this, handler] {
      state_.update([](WebViewRecord& record) { record.calls.push_back(L"ScriptAdded"); });
      if (handler) handler->Invoke(S_OK, L"script-1");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    state_.update(
        [&](WebViewRecord& record) { record.calls.push_back(L"Filter:" + std::wstring(uri)); });
    return S_OK;
  }
  // Records the call at once and plays the navigation later: NavigationStarting, then the request
  // for the address, then NavigationCompleted. The address is copied because the caller's buffer
  // may be gone by the time the action runs.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    std::wstring target = uri;
    state_.update([&](WebViewRecord& record) { record.calls.push_back(L"Navigate:" + target); });
    later(state_, [this, target] {
      // A cancelled navigation makes no request and does not complete.
      if (Starting(target)) return;
      Served(target);
      // Otherwise the navigation stays open until the test calls CompleteNavigation.
      if (state_.completeNavigationAtOnce) Completed();
    });
    return S_OK;
  }
  // Only recorded: no event is raised and no request is made.
  HRESULT STDMETHODCALLTYPE Reload() override {
    state_.update([&](WebViewRecord& record) { record.calls.push_back(L"Reload"); });
    return S_OK;
  }
  // Both lists grow together under one lock, so answerThreads[i] is the thread that posted
  // answers[i].
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    state_.update([&](WebViewRecord& record) {
      record.answers.push_back(json);
      record.answerThreads.push_back(GetCurrentThreadId());
    });
    return S_OK;
  }

// Makes the add method of an event and the member for its handler; (ProcessFailed, processFailed)
// gives add_ProcessFailed and processFailed. There is room for one handler, so adding another
// replaces it, and the token is the same each time.
#define DOVETUN_FAKE_EVENT(Event, Member)                                            \
  HRESULT STDMETHODCALLTYPE add_##Event(ICoreWebView2##Event##EventHandler* handler, \
                                        EventRegistrationToken* token) override {    \
    Member = ComRef<ICoreWebView2##Event##EventHandler>(handler);                    \
    token->value = 1;                                                                \
    return S_OK;                                                                     \
  }                                                                                  \
  ComRef<ICoreWebView2##Event##EventHandler> Member;
  DOVETUN_FAKE_EVENT(NavigationStarting, navigationStarting)
  DOVETUN_FAKE_EVENT(NavigationCompleted, navigationCompleted)
  DOVETUN_FAKE_EVENT(NewWindowRequested, newWindowRequested)
  DOVETUN_FAKE_EVENT(WebMessageReceived, webMessageReceived)
  DOVETUN_FAKE_EVENT(WebResourceRequested, webResourceRequested)
  DOVETUN_FAKE_EVENT(ProcessFailed, processFailed)
  DOVETUN_FAKE_EVENT(ScriptDialogOpening, scriptDialogOpening)
#undef DOVETUN_FAKE_EVENT

  // Raises NavigationStarting; returns whether it was cancelled.
  bool Starting(const std::wstring& uri) {
    auto args = make<NavigationStartingArgs>(uri);
    // With no handler registered, cancel keeps its FALSE and the navigation goes on.
    if (navigationStarting) navigationStarting->Invoke(this, args.get());
    return args->cancel != FALSE;
  }
  // Asks the shell's handler for an address and returns its answer, or a default ServedRequest if
  // no filter matches, no handler is registered or the handler sets no response.
  ServedRequest Served(const std::wstring& uri) {
    auto args = make<ResourceRequestedArgs>(uri);
    ServedRequest served;
    // Only requests matching a filter reach the handler, as in the real web view.
    bool filtered = false;
    {
      // Released before the handler is invoked: the handler may call back into methods that take
      // the same mutex through update.
      std::lock_guard lock(state_.mutex);
      for (const std::wstring& call : state_.record.calls) {
        if (call.starts_with(L"Filter:") && call.ends_with(L"*") &&
            uri.starts_with(std::wstring_view(call).substr(7, call.size() - 8))) {
          filtered = true;
        }
      }
    }
    if (filtered && webResourceRequested) webResourceRequested->Invoke(this, args.get());
    if (args->response_) {
      // The cast relies on the response being one made by CreateWebResourceResponse below; another
      // implementation of the interface would be misread.
      auto* response = static_cast<Response*>(args->response_.get());
      served = {true, response->status, response->headers, response->content};
    }
    return served;
  }
  void Completed() {
    // Counted before the handler is invoked, so a test waiting for navigationsCompleted may go on
    // while the handler is still running.
    state_.update([](WebViewRecord& record) { ++record.navigationsCompleted; });
    auto args = make<NavigationCompletedArgs>();
    if (navigationCompleted) navigationCompleted->Invoke(this, args.get());
  }

 private:
  State& state_;
  ComRef<Settings> settings_;
};

class AcceleratorKeyArgs final
    : public ComObject<UnimplementedICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  explicit AcceleratorKeyArgs(UINT key)
      : ComObject({&IID_ICoreWebView2AcceleratorKeyPressedEventArgs}), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
    *key = key_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  UINT key_;
};

// Records what the shell does with the view's place, focus and zoom. Bounds keep the last value,
// while visibility and zoom factors keep each one in order.
class Controller final : public ComObject<UnimplementedICoreWebView2Controller2> {
 public:
  Controller(State& state, ComRef<View> view)
      : ComObject({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}),
        state_(state),
        view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    state_.update([&](WebViewRecord& record) { record.bounds = bounds; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    state_.update([&](WebViewRecord& record) { record.visibility.push_back(visible); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    state_.update([&](WebViewRecord& record) { ++record.positionChanges; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    state_.update([&](WebViewRecord& record) { ++record.focusMoves; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
    state_.update([&](WebViewRecord& record) { record.zoomFactors.push_back(factor); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                            EventRegistrationToken* token) override {
    acceleratorKeyPressed = ComRef<ICoreWebView2AcceleratorKeyPressedEventHandler>(handler);
    token->value = 1;
    return S_OK;
  }
  ComRef<ICoreWebView2AcceleratorKeyPressedEventHandler> acceleratorKeyPressed;
  // Leaves a mark in the calls and nothing more: the view and its handlers stay as they are.
  HRESULT STDMETHODCALLTYPE Close() override {
    state_.update([](WebViewRecord& record) { record.calls.push_back(L"CloseController"); });
    return S_OK;
  }

 private:
  State& state_;
  ComRef<View> view_;
};

class Environment final : public ComObject<UnimplementedICoreWebView2Environment> {
 public:
  explicit Environment(State& state) : ComObject({&IID_ICoreWebView2Environment}), state_(state) {}

  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                 EventRegistrationToken* token) override {
    newVersion = ComRef<ICoreWebView2NewBrowserVersionAvailableEventHandler>(handler);
    token->value = 1;
    return S_OK;
  }
  ComRef<ICoreWebView2NewBrowserVersionAvailableEventHandler> newVersion;

  // The parent is recorded during the call, but view and controller are made in the posted action,
  // so neither exists when this method returns.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    state_.update([&](WebViewRecord& record) { record.parent = parent; });
    ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(done);
    later(state_, [this, handler] {
      auto view = make<View>(state_);
      // Set before the handler is invoked, as the handler may navigate at once and the view's
      // posted action needs the view kept alive.
      state_.view = ComRef<ICoreWebView2>(view.get());
      auto controller = make<Controller>(state_, view);
      state_.controller = controller.get();
      // The local reference ends with this action, so the handler has to take its own to keep the
      // controller.
      handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    std::string bytes;
    if (content != nullptr) {
      char buffer[4096];
      ULONG read = 0;
      // Copies the stream from its current position to its end, so it is not needed after this
      // call. A failed read ends the loop too and keeps the bytes read so far; a null stream gives
      // an empty body.
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
        bytes.append(buffer, read);
      }
    }
    *response = new Response(status, headers != nullptr ? headers : L"", std::move(bytes));
    return S_OK;
  }

 private:
  State& state_;
};

// The cast holds because state.view is set in one place, from a View. Needs the controller to have
// been created; before that the pointer is null.
View& viewOf(State& state) { return *static_cast<View*>(state.view.get()); }

}  // namespace

// The state is never freed: the shell, which keeps the fake objects, lives until the process
// ends.
FakeWebView::FakeWebView() : state_(new State) {}
FakeWebView::~FakeWebView() = default;

// Copies both public options into the state now, so set them before this call; later changes do
// not reach the function returned. That function captures the state and not this object, and so
// may outlive it.
CreateEnvironment FakeWebView::Factory() {
  state_->completeNavigationAtOnce = completeNavigationAtOnce;
  state_->environmentResult = environmentResult;
  return [state = state_](const std::wstring& userDataFolder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    static const wchar_t* kHelperClass = L"DovetunFakeWebView";
    WNDCLASSEXW helperClass{};
    helperClass.cbSize = sizeof helperClass;
    helperClass.lpfnWndProc = helperProc;
    helperClass.hInstance = GetModuleHandleW(nullptr);
    helperClass.lpszClassName = kHelperClass;
    // Fails when an earlier call has already registered the class, which does no harm: that
    // registration serves the window below.
    RegisterClassExW(&helperClass);
    // The window belongs to the calling thread, which thereby becomes the one where actions and
    // event handlers run.
    state->helper = CreateWindowExW(0, kHelperClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    state->update([&](WebViewRecord& record) {
      record.userDataFolder = userDataFolder;
      record.windowThread = GetCurrentThreadId();
    });
    ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(done);
    later(*state, [state, handler] {
      // The error travels through the handler, with no environment, while the call itself has
      // already returned S_OK.
      if (FAILED(state->environmentResult)) {
        handler->Invoke(state->environmentResult, nullptr);
        return;
      }
      auto environment = make<Environment>(*state);
      state->environment = ComRef<ICoreWebView2Environment>(environment.get());
      state->update([](WebViewRecord& record) { ++record.environmentsCreated; });
      handler->Invoke(S_OK, environment.get());
    });
    return S_OK;
  };
}

WebViewRecord FakeWebView::Record() {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

// The condition runs on the calling thread with the mutex held, so it must look only at the record
// it is given; calling Record in it would deadlock. It is checked before the first wait, and false
// means the time ran out.
bool FakeWebView::WaitFor(const std::function<bool(const WebViewRecord&)>& condition,
                          int timeoutMs) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return condition(state_->record); });
}

// Returns only after the action has finished, which is why callers may capture locals by reference
// and read results straight afterwards. Needs the helper window, and a window thread that is
// handling messages.
void FakeWebView::onWindowThread(const std::function<void()>& action) {
  // helperProc takes a pointer to a function that is not const, hence a copy.
  std::function<void()> copy = action;
  SendMessageW(state_->helper, kRunMessage, 0, reinterpret_cast<LPARAM>(&copy));
}

// Makes a single resource request without a navigation around it, so neither NavigationStarting
// nor NavigationCompleted is raised.
ServedRequest FakeWebView::Request(const std::wstring& uri) {
  ServedRequest served;
  onWindowThread([&] { served = viewOf(*state_).Served(uri); });
  return served;
}

// Raises NavigationStarting alone and returns whether the shell cancelled it; nothing is loaded
// when it did not.
bool FakeWebView::StartNavigation(const std::wstring& uri) {
  bool cancelled = false;
  onWindowThread([&] { cancelled = viewOf(*state_).Starting(uri); });
  return cancelled;
}

bool FakeWebView::OpenWindow(const std::wstring& uri) {
  bool handled = false;
  onWindowThread([&] {
    View& view = viewOf(*state_);
    auto args = make<NewWindowArgs>(uri);
    if (view.newWindowRequested) view.newWindowRequested->Invoke(&view, args.get());
    handled = args->handled != FALSE;
  });
  return handled;
}

// Returns when the handler does, which may be before the dialog is answered; wait for
// dialogAnswers to see the answer.
void FakeWebView::OpenScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                   const std::wstring& message) {
  onWindowThread([&] {
    View& view = viewOf(*state_);
    auto args = make<ScriptDialogArgs>(*state_, kind, message);
    if (view.scriptDialogOpening) view.scriptDialogOpening->Invoke(&view, args.get());
  });
}

void FakeWebView::PostFromPage(const std::wstring& source, const std::wstring& text) {
  onWindowThread([&] {
    View& view = viewOf(*state_);
    auto args = make<MessageArgs>(source, text);
    if (view.webMessageReceived) view.webMessageReceived->Invoke(&view, args.get());
  });
}

void FakeWebView::CompleteNavigation() {
  onWindowThread([&] { viewOf(*state_).Completed(); });
}

// The event has no arguments of its own, so the handler gets null for them.
void FakeWebView::UpdateRuntime() {
  onWindowThread([&] {
    auto* environment = static_cast<Environment*>(state_->environment.get());
    if (environment->newVersion) environment->newVersion->Invoke(environment, nullptr);
  });
}

void FakeWebView::FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  onWindowThread([&] {
    View& view = viewOf(*state_);
    auto args = make<ProcessFailedArgs>(kind);
    if (view.processFailed) view.processFailed->Invoke(&view, args.get());
  });
}

// Raises a key press on the controller and returns whether the shell marked it handled.
bool FakeWebView::PressKey(UINT virtualKey, bool control) {
  bool handled = false;
  onWindowThread([&] {
    auto* controller = static_cast<Controller*>(state_->controller);
    auto args = make<AcceleratorKeyArgs>(virtualKey);
    // The shell reads Ctrl from the window thread's keyboard state, as with a real key.
    BYTE keys[256] = {};
    // Keyboard state belongs to a thread, so reading, changing and restoring it all have to happen
    // in this action on the window's thread.
    GetKeyboardState(keys);
    BYTE pressed[256];
    std::copy(std::begin(keys), std::end(keys), pressed);
    // The high bit, 0x80, means the key is down. The general and the left Ctrl entries are set
    // together, and without control both are cleared, whatever the state was before.
    pressed[VK_CONTROL] = pressed[VK_LCONTROL] = control ? 0x80 : 0;
    SetKeyboardState(pressed);
    if (controller->acceleratorKeyPressed) {
      controller->acceleratorKeyPressed->Invoke(controller, args.get());
    }
    // Puts the former state back, so a simulated Ctrl does not leak into later key presses.
    SetKeyboardState(keys);
    handled = args->handled != FALSE;
  });
  return handled;
}

}  // namespace dovetun::testing
