// The window shell on Win32 with a WebView2 web view: one window holding one web view, which shows
// the page served from memory (page_host_win.cpp).
#include "desktop/window/webview_window_win.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/window/page_host_win.h"
#include "desktop/window/page_zoom.h"
#include "desktop/window/text_scale_win.h"
#include "desktop/window/webview2/com_win.h"
#include "desktop/window/webview2/dpi_win.h"

namespace dovetun {

namespace {

constexpr const wchar_t* kWindowClass = L"DovetunClientWindow";
constexpr int kIconResource = 1;
// A process failure, handled after the web view's event handler has returned; wParam holds its
// kind.
constexpr UINT kProcessFailedMessage = WM_APP + 1;
// A script dialog to show after the event handler has returned; lParam is a ScriptDialog.
constexpr UINT kScriptDialogMessage = WM_APP + 2;
// A newer runtime is there and the window is minimised: the web view moves to it now.
constexpr UINT kRuntimeUpdatedMessage = WM_APP + 3;
// Ends the run as a close would, whatever keepRunning says (EndWindow).
constexpr UINT kEndMessage = WM_APP + 4;
// How many times the page is loaded again after its renderer ended, before the program gives up.
constexpr int kMaxPageReloads = 3;

// What the window procedure and the web view's handlers need; lives until the process ends.
struct Shell {
  StartupHook startup;
  bool startupCalled = false;
  std::function<bool(WindowLoss)> keepRunning;
  std::function<bool()> startHidden;
  const PageFiles* files = nullptr;
  const PageBridge* bridge = nullptr;
  CreateEnvironment createEnvironment;
  std::wstring dataFolder;
  HWND window = nullptr;
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  std::optional<Error> startFailure;  // why the shell could not start; ends the loop
  bool shown = false;
  int pageReloads = 0;
  PageZoom zoom;
  // A newer runtime has been installed: the web view moves to it when the user next minimises
  // the window, where the page's reload goes unseen.
  bool runtimeUpdated = false;
};

HRESULT startBrowser(Shell& shell);

// The window once RunWebViewWindow has made it, for PresentWindow and EndWindow.
std::atomic<HWND> theWindow{nullptr};
// The user's single-copy name when BecomeSingleCopy made this copy the one: the lock's name, and
// the property by which a later copy finds this copy's window.
std::wstring singleCopyName;

// The message that brings the window to the front, also when a later copy of the program sends
// it (BecomeSingleCopy).
UINT presentMessage() {
  static const UINT message = RegisterWindowMessageW(L"DovetunClientPresentWindow");
  return message;
}

void present(Shell& shell) {
  shell.shown = true;
  ShowWindow(shell.window, IsIconic(shell.window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(shell.window);
}

// A page's alert or confirm waiting for the user: the event's arguments and its deferral.
struct ScriptDialog {
  ComRef<ICoreWebView2ScriptDialogOpeningEventArgs> args;
  ComRef<ICoreWebView2Deferral> deferral;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
  std::wstring message;
};

void failStart(Shell& shell, Error error) {
  if (!shell.startFailure) shell.startFailure = std::move(error);
  PostQuitMessage(1);
}

// Sizes the window to settings' device-independent size at its monitor's DPI and centres it on
// that monitor's work area.
void placeWindow(HWND window, const WindowSettings& settings) {
  UINT dpi = DpiOf(window);
  int width = ScaleToDpi(settings.width, dpi);
  int height = ScaleToDpi(settings.height, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  int x = work.left + ((work.right - work.left) - width) / 2;
  int y = work.top + ((work.bottom - work.top) - height) / 2;
  SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void fitViewToWindow(Shell& shell) {
  if (!shell.controller) return;
  RECT bounds{};
  GetClientRect(shell.window, &bounds);
  shell.controller->put_Bounds(bounds);
}

// The program's own name, which the window carries as its title.
std::wstring windowTitle(HWND window) {
  wchar_t title[256] = L"";
  GetWindowTextW(window, title, std::size(title));
  return title;
}

[[noreturn]] void browserCrashed(Shell& shell) {
  std::fprintf(stderr, "%s\n", Narrow(kBrowserCrashText).c_str());
  std::fflush(stderr);
  std::wstring text = std::wstring(kBrowserCrashText) + L"\n\n" + kTunnelsStoppedText;
  MessageBoxW(shell.window, text.c_str(), windowTitle(shell.window).c_str(), MB_OK | MB_ICONERROR);
  ExitProcess(1);
}

bool isRendererFailure(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  return kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
         kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
}

void makeViewAgain(Shell& shell);

// A renderer's end or hang costs only the page, which is loaded again, a few times at most; beyond
// that, and at the browser's end, the web view is made again while the program outlives its
// window, and otherwise the program ends.
void processFailed(Shell& shell, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (isRendererFailure(kind) && shell.pageReloads < kMaxPageReloads) {
    ++shell.pageReloads;
    std::fprintf(stderr, "the page's renderer %s; loading the page again\n",
                 kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                     ? "stopped answering"
                     : "ended");
    if (SUCCEEDED(shell.view->Reload())) return;
  }
  if (shell.keepRunning && shell.keepRunning(WindowLoss::kWebViewCrashed)) {
    // As Microsoft advises after the browser's end: a new environment and controller.
    std::fprintf(stderr, "the web view ended; making it again\n");
    shell.pageReloads = 0;
    makeViewAgain(shell);
    return;
  }
  browserCrashed(shell);
}

// The page's alert and confirm as the program's own boxes, titled with the window's title. Other
// kinds (prompt, leaving the page) are answered as Cancel; the page uses none.
void showScriptDialog(HWND window, ScriptDialog& dialog) {
  std::wstring title = windowTitle(window);
  bool accepted = false;
  if (dialog.kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT) {
    MessageBoxW(window, dialog.message.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
    accepted = true;
  } else if (dialog.kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM) {
    // Cancel is the default, so that Enter never deletes by accident.
    accepted = MessageBoxW(window, dialog.message.c_str(), title.c_str(),
                           MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2) == IDOK;
  }
  if (accepted) dialog.args->Accept();
  dialog.deferral->Complete();
}

// The zoom keys: Ctrl with plus (or =), minus or 0, on the main keys or the number pad.
std::optional<PageZoom::Step> zoomStep(UINT key) {
  switch (key) {
    case VK_OEM_PLUS:
    case VK_ADD:
      return PageZoom::Step::kIn;
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
      return PageZoom::Step::kOut;
    case '0':
    case VK_NUMPAD0:
      return PageZoom::Step::kReset;
    default:
      return std::nullopt;
  }
}

// The browser's own shortcut keys are off, so the shell zooms the page for the zoom keys; the
// web view zooms for Ctrl+wheel itself.
Result<> handleZoomKeys(Shell& shell) {
  auto pressed = MakeHandler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [&shell](ICoreWebView2Controller* controller,
               ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind;
        UINT key = 0;
        if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)) ||
            kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || GetKeyState(VK_CONTROL) >= 0 ||
            GetKeyState(VK_MENU) < 0) {
          return S_OK;
        }
        std::optional<PageZoom::Step> step = zoomStep(key);
        if (!step) return S_OK;
        args->put_Handled(TRUE);
        if (shell.zoom.Apply(*step)) controller->put_ZoomFactor(shell.zoom.Factor());
        return S_OK;
      });
  EventRegistrationToken token;
  HRESULT result = shell.controller->add_AcceleratorKeyPressed(pressed.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot watch the zoom keys", result));
  return {};
}

// The runtime in use stays until every web view of its environment has closed; a new environment
// then starts the newest one installed. The page loads again in the new web view; the runs, which
// live in this process, go on.
void makeViewAgain(Shell& shell) {
  if (shell.controller) shell.controller->Close();
  shell.view = {};
  shell.controller = {};
  shell.environment = {};
  HRESULT result = startBrowser(shell);
  if (FAILED(result)) failStart(shell, HresultError("cannot start the web view's browser", result));
}

void moveToNewRuntime(Shell& shell) {
  shell.runtimeUpdated = false;
  std::fprintf(stderr, "a newer WebView2 runtime is installed; the web view moves to it\n");
  makeViewAgain(shell);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_SIZE:
      if (wParam == SIZE_MINIMIZED && shell != nullptr && shell->runtimeUpdated) {
        moveToNewRuntime(*shell);
        return 0;
      }
      if (shell != nullptr && shell->controller) {
        // A minimised window's page need not be drawn.
        shell->controller->put_IsVisible(wParam != SIZE_MINIMIZED);
        fitViewToWindow(*shell);
      }
      return 0;
    case WM_MOVE:
      // The web view draws its pop-ups (a select's list) in windows of its own, placed from this.
      if (shell != nullptr && shell->controller) {
        shell->controller->NotifyParentWindowPositionChanged();
      }
      return 0;
    case WM_ACTIVATE:
      // Typing goes to the page, not to the frame around it.
      if (LOWORD(wParam) != WA_INACTIVE && shell != nullptr && shell->controller) {
        shell->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kProcessFailedMessage:
      if (shell != nullptr)
        processFailed(*shell, static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(wParam));
      return 0;
    case kRuntimeUpdatedMessage:
      if (shell != nullptr && shell->runtimeUpdated) moveToNewRuntime(*shell);
      return 0;
    case kScriptDialogMessage: {
      auto* dialog = reinterpret_cast<ScriptDialog*>(lParam);
      showScriptDialog(window, *dialog);
      delete dialog;
      return 0;
    }
    case WM_CLOSE:
      // The run ends here; the window and the web view stay until the process ends.
      ShowWindow(window, SW_HIDE);
      if (shell == nullptr || !shell->keepRunning || !shell->keepRunning(WindowLoss::kClosed)) {
        PostQuitMessage(0);
      }
      return 0;
    case kEndMessage:
      ShowWindow(window, SW_HIDE);
      PostQuitMessage(0);
      return 0;
    case WM_ENDSESSION:
      // At logout or shutdown the session ends as a close does, so the program can leave tidily.
      if (wParam) PostQuitMessage(0);
      return 0;
    default:
      if (message == presentMessage() && shell != nullptr) {
        present(*shell);
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

Result<HWND> createWindow(Shell& shell, const WindowSettings& settings) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hIconSm = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Fail(OsError("cannot register the window class", static_cast<int>(GetLastError())));
  }
  HWND window = CreateWindowExW(0, kWindowClass, Widen(settings.title).c_str(), WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, settings.width, settings.height,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return Fail(OsError("cannot create the window", static_cast<int>(GetLastError())));
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shell));
  placeWindow(window, settings);
  return window;
}

// Turns off what belongs to a browser rather than to our page; the page's alert and confirm
// become the program's own boxes (watchView).
Result<> configureView(ICoreWebView2* view) {
  ComRef<ICoreWebView2Settings> settings;
  HRESULT result = view->get_Settings(settings.Put());
  if (FAILED(result)) return Fail(HresultError("cannot read the web view's settings", result));
  for (HRESULT step : {
           settings->put_AreDefaultContextMenusEnabled(FALSE),
           settings->put_AreDevToolsEnabled(FALSE),
           settings->put_IsStatusBarEnabled(FALSE),
           settings->put_IsZoomControlEnabled(TRUE),  // Ctrl+wheel; the keys are the shell's
           settings->put_AreDefaultScriptDialogsEnabled(FALSE),  // our own boxes instead
           settings->put_IsWebMessageEnabled(TRUE),
           settings->put_IsScriptEnabled(TRUE),
       }) {
    if (FAILED(step)) return Fail(HresultError("cannot set the web view's settings", step));
  }
  // Every runtime we accept has the third settings interface.
  auto keys = settings.Query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3);
  if (!keys) return Fail("cannot turn off the browser's shortcut keys: the runtime is too old");
  result = keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (FAILED(result))
    return Fail(HresultError("cannot turn off the browser's shortcut keys", result));
  // No form history or passwords on disk. Runtimes older than the fourth settings interface keep
  // none to turn off.
  if (auto autofill = settings.Query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    for (HRESULT step : {autofill->put_IsGeneralAutofillEnabled(FALSE),
                         autofill->put_IsPasswordAutosaveEnabled(FALSE)}) {
      if (FAILED(step)) return Fail(HresultError("cannot turn off the form history", step));
    }
  }
  return {};
}

Result<> watchView(Shell& shell) {
  EventRegistrationToken token;
  auto completed = MakeHandler<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [&shell](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        if (!shell.shown) {
          shell.shown = true;
          if (!shell.startHidden || !shell.startHidden()) {
            ShowWindow(shell.window, SW_SHOWNORMAL);
            SetForegroundWindow(shell.window);
          }
        }
        return S_OK;
      });
  HRESULT result = shell.view->add_NavigationCompleted(completed.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot watch the page's loading", result));

  auto failed = MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [&shell](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
            (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
             isRendererFailure(kind))) {
          // Not inside the handler: a modal box there would run a message loop within the web
          // view's own event.
          PostMessageW(shell.window, kProcessFailedMessage, static_cast<WPARAM>(kind), 0);
        }
        return S_OK;
      });
  result = shell.view->add_ProcessFailed(failed.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot watch the browser process", result));

  auto dialog = MakeHandler<ICoreWebView2ScriptDialogOpeningEventHandler>(
      IID_ICoreWebView2ScriptDialogOpeningEventHandler,
      [&shell](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
        auto* opening = new ScriptDialog{ComRef<ICoreWebView2ScriptDialogOpeningEventArgs>(args),
                                         {},
                                         COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT,
                                         {}};
        LPWSTR message = nullptr;
        if (FAILED(args->get_Kind(&opening->kind)) || FAILED(args->get_Message(&message)) ||
            FAILED(args->GetDeferral(opening->deferral.Put()))) {
          CoTaskMemFree(message);
          delete opening;
          return S_OK;
        }
        opening->message = TakeCoText(message);
        // The box waits for the user: not inside the web view's own event.
        if (!PostMessageW(shell.window, kScriptDialogMessage, 0,
                          reinterpret_cast<LPARAM>(opening))) {
          opening->deferral->Complete();
          delete opening;
        }
        return S_OK;
      });
  result = shell.view->add_ScriptDialogOpening(dialog.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot show the page's dialogs", result));
  return {};
}

void navigateToStartPage(Shell& shell) {
  HRESULT result = shell.view->Navigate(kStartPage);
  if (FAILED(result)) {
    failStart(shell, HresultError("cannot load the page", result));
    return;
  }
  // The navigation has begun: the hook runs while the page loads, once, not again for a new web
  // view.
  if (shell.startupCalled) return;
  shell.startupCalled = true;
  std::thread([hook = std::move(shell.startup)] { hook(Context::Background()); }).detach();
}

Result<> setUpView(Shell& shell, ICoreWebView2Controller* controller) {
  shell.controller = ComRef<ICoreWebView2Controller>(controller);
  HRESULT result = controller->get_CoreWebView2(shell.view.Put());
  if (FAILED(result)) return Fail(HresultError("cannot reach the web view", result));
  if (auto colored =
          shell.controller.Query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    colored->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 255, 255, 255});
  }
  fitViewToWindow(shell);
  // Text that Windows enlarges starts enlarged.
  shell.zoom.SetTextScale(WindowsTextScale());
  result = controller->put_ZoomFactor(shell.zoom.Factor());
  if (FAILED(result)) return Fail(HresultError("cannot zoom the page", result));
  DOVETUN_TRY(handleZoomKeys(shell));
  DOVETUN_TRY(configureView(shell.view.get()));
  DOVETUN_TRY(watchView(shell));
  DOVETUN_TRY(KeepViewOnPage(shell.view.get()));
  DOVETUN_TRY(ServePageFiles(shell.view.get(), shell.environment.get(), *shell.files));
  return ConnectPageBridge(shell.view.get(), *shell.bridge, [&shell](Result<> added) {
    if (!added) {
      failStart(shell, added.error());
      return;
    }
    navigateToStartPage(shell);
  });
}

HRESULT environmentCreated(Shell& shell, HRESULT error, ICoreWebView2Environment* environment) {
  if (FAILED(error) || environment == nullptr) {
    failStart(shell, HresultError("cannot start the web view's browser", error));
    return S_OK;
  }
  shell.environment = ComRef<ICoreWebView2Environment>(environment);
  auto updated = MakeHandler<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
      IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
      [&shell](ICoreWebView2Environment*, IUnknown*) {
        shell.runtimeUpdated = true;
        // Not inside the environment's own event, which the move releases.
        if (IsIconic(shell.window)) PostMessageW(shell.window, kRuntimeUpdatedMessage, 0, 0);
        return S_OK;
      });
  EventRegistrationToken token;
  // Without the event the program keeps its runtime until it is started again.
  environment->add_NewBrowserVersionAvailable(updated.get(), &token);
  auto created = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [&shell](HRESULT error, ICoreWebView2Controller* controller) {
        if (FAILED(error) || controller == nullptr) {
          failStart(shell, HresultError("cannot create the web view", error));
          return S_OK;
        }
        if (auto setUp = setUpView(shell, controller); !setUp) failStart(shell, setUp.error());
        return S_OK;
      });
  HRESULT result = environment->CreateCoreWebView2Controller(shell.window, created.get());
  if (FAILED(result)) failStart(shell, HresultError("cannot create the web view", result));
  return S_OK;
}

HRESULT startBrowser(Shell& shell) {
  auto created = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&shell](HRESULT error, ICoreWebView2Environment* environment) {
        return environmentCreated(shell, error, environment);
      });
  return shell.createEnvironment(shell.dataFolder, created.get());
}

}  // namespace

bool BecomeSingleCopy(const std::string& userFolder) {
  // Per session (Local\) and per user folder; the folder's hash keeps the name short and free of
  // backslashes.
  wchar_t name[64];
  std::swprintf(name, std::size(name), L"Local\\DovetunClient.SingleCopy.%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(userFolder)));
  // Kept until the process ends, which releases it.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    singleCopyName = name;
    return true;
  }
  CloseHandle(mutex);
  // The running copy may take the foreground from this one.
  AllowSetForegroundWindow(ASFW_ANY);
  struct Search {
    const wchar_t* name;
    HWND found = nullptr;
  } search{name};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        wchar_t className[64] = L"";
        GetClassNameW(window, className, std::size(className));
        if (std::wcscmp(className, kWindowClass) != 0 ||
            GetPropW(window, search->name) == nullptr) {
          return TRUE;
        }
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found != nullptr) PostMessageW(search.found, presentMessage(), 0, 0);
  return false;
}

void PresentWindow() {
  if (HWND window = theWindow) PostMessageW(window, presentMessage(), 0, 0);
}

void EndWindow() {
  if (HWND window = theWindow) PostMessageW(window, kEndMessage, 0, 0);
}

Result<std::wstring> WebViewDataFolder() {
  PWSTR local = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local);
  if (FAILED(result)) {
    CoTaskMemFree(local);
    return Fail(HresultError("cannot find the local application data folder", result));
  }
  return TakeCoText(local) + L"\\dovetun-client\\WebView2";
}

Result<> RunWebViewWindow(const WindowSettings& settings, const PageFiles& files,
                          StartupHook startup, const PageBridge& bridge,
                          const CreateEnvironment& createEnvironment) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Fail(HresultError("cannot start COM on the window's thread", com));
  auto dataFolder = WebViewDataFolder();
  if (!dataFolder) return Fail(dataFolder.error());

  auto* shell = new Shell;  // lives until the process ends, like the window
  shell->startup = std::move(startup);
  shell->files = &files;
  shell->bridge = &bridge;
  shell->keepRunning = settings.keepRunning;
  shell->startHidden = settings.startHidden;
  auto window = createWindow(*shell, settings);
  if (!window) return Fail(window.error());
  shell->window = *window;
  theWindow = *window;
  if (!singleCopyName.empty())
    SetPropW(*window, singleCopyName.c_str(), reinterpret_cast<HANDLE>(1));

  shell->createEnvironment = createEnvironment;
  shell->dataFolder = *dataFolder;
  HRESULT result = startBrowser(*shell);
  if (FAILED(result)) return Fail(HresultError("cannot start the web view's browser", result));

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (shell->startFailure) {
    DestroyWindow(shell->window);
    return Fail(*shell->startFailure);
  }
  return {};
}

}  // namespace dovetun
