#pragma once

// A small fake of the WebView2 web view for the window shell's tests: COM objects implementing
// the SDK's interfaces that the shell uses (unimplemented.h, generated from the SDK's header),
// handed to the shell through its one seam, the creation of the web view environment. It records
// what the shell does to it, and lets a test raise the web view's events on the window's thread.
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window/webview_window_win.h"

namespace dovetun::testing {

// One request answered (or not) by the shell's WebResourceRequested handler.
struct ServedRequest {
  bool answered = false;
  int status = 0;
  std::wstring headers;
  std::string content;
};

// What the shell did to the fake, in order where order matters.
struct WebViewRecord {
  std::wstring userDataFolder;
  HWND parent = nullptr;
  DWORD windowThread = 0;
  // "AddScript", "ScriptAdded" (its completion reported), "Filter:<uri>", "Navigate:<uri>",
  // "Reload", "CloseController".
  std::vector<std::wstring> calls;
  std::wstring script;
  std::map<std::string, BOOL> settings;  // by property name, only those set
  RECT bounds{};
  std::vector<std::wstring> answers;  // every PostWebMessageAsJson, in order
  std::vector<DWORD> answerThreads;
  int navigationsCompleted = 0;
  std::vector<BOOL> visibility;     // every put_IsVisible, in order
  int positionChanges = 0;          // NotifyParentWindowPositionChanged calls
  int focusMoves = 0;               // MoveFocus calls
  std::vector<bool> dialogAnswers;  // each script dialog's answer (accepted), as it completed
  std::vector<double> zoomFactors;  // every put_ZoomFactor, in order
  int environmentsCreated = 0;
};

class FakeWebView {
 public:
  FakeWebView();
  ~FakeWebView();
  FakeWebView(const FakeWebView&) = delete;
  FakeWebView& operator=(const FakeWebView&) = delete;

  // Whether a navigation that the shell starts completes by itself (after the start page has
  // been requested); otherwise CompleteNavigation does it.
  bool completeNavigationAtOnce = true;
  // When failed, environment creation reports this error instead of an environment.
  HRESULT environmentResult = S_OK;

  // The seam: creates the fake environment (on the window's thread, as the shell calls it).
  CreateEnvironment Factory();

  // Returns a copy of the record.
  WebViewRecord Record();
  // Waits up to timeoutMs for condition on the record to hold; returns whether it did.
  bool WaitFor(const std::function<bool(const WebViewRecord&)>& condition, int timeoutMs = 10000);

  // The following run on the window's thread, wait for it, and need the web view to exist.
  // Raises WebResourceRequested for uri.
  ServedRequest Request(const std::wstring& uri);
  // Raises NavigationStarting for uri; returns whether the shell cancelled it.
  bool StartNavigation(const std::wstring& uri);
  // Raises NewWindowRequested for uri; returns whether the shell handled it.
  bool OpenWindow(const std::wstring& uri);
  // Raises WebMessageReceived as if the page at source posted the string text.
  void PostFromPage(const std::wstring& source, const std::wstring& text);
  // Raises ScriptDialogOpening for a box of kind with message; the shell's answer arrives in the
  // record's dialogAnswers once it completes the event's deferral.
  void OpenScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, const std::wstring& message);
  // Raises NavigationCompleted (successful).
  void CompleteNavigation();
  // Raises the environment's NewBrowserVersionAvailable, as when the runtime has been updated.
  void UpdateRuntime();
  // Raises ProcessFailed with kind.
  void FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  // Raises AcceleratorKeyPressed for a key going down with Ctrl held (when control), as the web
  // view does for a key the page may not see first; returns whether the shell handled it.
  bool PressKey(UINT virtualKey, bool control);

  struct State;  // the fake's objects and record; shared with them

 private:
  void onWindowThread(const std::function<void()>& action);
  State* state_;
};

}  // namespace dovetun::testing
