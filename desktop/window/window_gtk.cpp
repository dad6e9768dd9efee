#include "desktop/window/window.h"

// The window shell on GTK 4 with WebKitGTK 6.0: one window holding one web view, which shows the
// page served from memory (page_host_gtk.cpp).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "desktop/bridge/page_bridge.h"
#include "desktop/window/page_host_gtk.h"
#include "desktop/window/page_zoom.h"
#include "desktop/window/script_dialogs_gtk.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace dovetun {

namespace {

// The desktop entry is named after it (org.dovetun.Client.desktop), so the desktop can tell
// whose windows and notifications these are; it is also the window's X11 class (the entry's
// StartupWMClass) and, through the application, its Wayland app id.
constexpr const char* kApplicationId = "org.dovetun.Client";
constexpr const char* kIconName = "dovetun-client";
constexpr const char* kIconResourcePath = "/org/dovetun/client/icons";

constexpr const char* kCrashText =
    "The web view process crashed and the application needs to be restarted.";

// What the window's signal handlers need; lives until the process ends.
struct Shell {
  StartupHook startup;
  std::function<bool(WindowLoss)> keepRunning;
  std::function<bool()> startHidden;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  bool startupCalled = false;
  bool shown = false;
  PageZoom zoom;
  double wheelTurned = 0;  // Ctrl+wheel's scrolling not yet turned into a zoom step
};

void zoom(Shell& shell, PageZoom::Step step) {
  if (shell.zoom.Apply(step)) webkit_web_view_set_zoom_level(shell.view, shell.zoom.Factor());
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED && !shell->startupCalled) {
    shell->startupCalled = true;
    std::thread([hook = shell->startup] { hook(Context::Background()); }).detach();
  }
  if (event == WEBKIT_LOAD_FINISHED && !shell->shown) {
    shell->shown = true;
    if (!shell->startHidden || !shell->startHidden()) gtk_window_present(shell->window);
  }
}

// The shell once RunWindow has made the window; on the main thread only.
Shell* theShell = nullptr;
// The unique application of BecomeSingleCopy, which RunWindow then takes.
GtkApplication* singleApplication = nullptr;

void presentWindow() {
  if (theShell == nullptr) return;
  theShell->shown = true;
  gtk_window_present(theShell->window);
}

void endWindow() {
  if (theShell == nullptr) return;
  gtk_widget_set_visible(GTK_WIDGET(theShell->window), FALSE);
  g_main_loop_quit(theShell->loop);
}

gboolean closeRequested(GtkWindow* window, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  if (!shell->keepRunning || !shell->keepRunning(WindowLoss::kClosed))
    g_main_loop_quit(shell->loop);
  return TRUE;
}

void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;
  }
  auto* shell = static_cast<Shell*>(data);
  if (shell->keepRunning && shell->keepRunning(WindowLoss::kWebViewCrashed)) {
    // A new web process takes the page; the runs, which live in this process, go on.
    std::fprintf(stderr, "the web view process ended; loading the page again\n");
    webkit_web_view_load_uri(shell->view, kStartPage);
    return;
  }
  std::fprintf(stderr, "%s\n", kCrashText);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_message_dialog_new(shell->window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", kCrashText);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkWidget*, int, gpointer) { std::_Exit(1); }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(box));
}

// The zoom keys: Ctrl+plus (or =), Ctrl+minus, Ctrl+0, and the keyboards' own zoom keys.
std::optional<PageZoom::Step> zoomStep(guint key, bool control) {
  if (key == GDK_KEY_ZoomIn) return PageZoom::Step::kIn;
  if (key == GDK_KEY_ZoomOut) return PageZoom::Step::kOut;
  if (!control) return std::nullopt;
  switch (gdk_keyval_to_lower(key)) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return PageZoom::Step::kIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return PageZoom::Step::kOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return PageZoom::Step::kReset;
    default:
      return std::nullopt;
  }
}

// The zoom keys zoom the page, by the shell rather than the web view. Keys a browser would act on
// (reload, find, print, caret browsing, inspector, history) do nothing. Editing keys and input
// method keys stay with the page's fields.
gboolean keyPressed(GtkEventControllerKey*, guint key, guint, GdkModifierType state,
                    gpointer data) {
  const bool control = (state & GDK_CONTROL_MASK) != 0;
  const bool alt = (state & GDK_ALT_MASK) != 0;
  if (std::optional<PageZoom::Step> step = zoomStep(key, control)) {
    zoom(*static_cast<Shell*>(data), *step);
    return TRUE;
  }
  switch (key) {
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Print:
      return TRUE;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
      return alt;
    default:
      break;
  }
  if (!control) {
    return FALSE;
  }
  switch (gdk_keyval_to_lower(key)) {
    case GDK_KEY_r:
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_p:
    case GDK_KEY_s:
    case GDK_KEY_o:
    case GDK_KEY_i:
    case GDK_KEY_j:
      return TRUE;
    case GDK_KEY_c:
      return (state & GDK_SHIFT_MASK) != 0;  // the inspector's picker; plain Ctrl+C copies
    case GDK_KEY_u:
      return (state & GDK_SHIFT_MASK) == 0;  // page source; Ctrl+Shift+U is the Unicode entry
    default:
      return FALSE;
  }
}

// Ctrl+wheel zooms, one step per notch (a touchpad's smooth scrolling adds up to notches); the
// wheel alone scrolls the page.
gboolean scrolled(GtkEventControllerScroll* controller, double, double dy, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const GdkModifierType state =
      gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller));
  if ((state & GDK_CONTROL_MASK) == 0) {
    shell->wheelTurned = 0;
    return FALSE;
  }
  shell->wheelTurned += dy;
  while (shell->wheelTurned <= -1 || shell->wheelTurned >= 1) {
    const bool in = shell->wheelTurned < 0;
    shell->wheelTurned += in ? 1 : -1;
    zoom(*shell, in ? PageZoom::Step::kIn : PageZoom::Step::kOut);
  }
  return TRUE;
}

// The mouse's back and forward buttons.
void historyButtonPressed(GtkGestureClick* gesture, int, double, double, gpointer) {
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void addBlockers(Shell& shell) {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(keyPressed), &shell);
  gtk_widget_add_controller(GTK_WIDGET(shell.window), keys);
  GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
  gtk_event_controller_set_propagation_phase(wheel, GTK_PHASE_CAPTURE);
  g_signal_connect(wheel, "scroll", G_CALLBACK(scrolled), &shell);
  gtk_widget_add_controller(GTK_WIDGET(shell.window), wheel);
  for (guint button : {8u, 9u}) {
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), button);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
    g_signal_connect(click, "pressed", G_CALLBACK(historyButtonPressed), nullptr);
    gtk_widget_add_controller(GTK_WIDGET(shell.window), GTK_EVENT_CONTROLLER(click));
  }
  g_signal_connect(shell.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, gpointer) { return TRUE; }),
                   nullptr);
  g_signal_connect(
      shell.view, "print",
      G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }), nullptr);
}

WebKitSettings* viewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // A small local page with no animation: drawn by the CPU, the web process needs no GL
  // context (on a software-rendered desktop, a GL rasteriser with a thread per core).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The view never goes back to an earlier page.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

// The program's application, registered on the session bus and never run: the window's message
// loop stays RunWindow's own. Non-unique, since several copies of the program may run at once,
// unless BecomeSingleCopy registered the unique one. Without a session bus it runs alone and its
// notifications go nowhere.
GtkApplication* registerApplication() {
  if (singleApplication != nullptr) return singleApplication;
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    std::fprintf(stderr, "register application: %s\n", error->message);
    g_error_free(error);
    g_object_unref(application);
    return nullptr;
  }
  return application;
}

// On X11 the window's class is the application id, as the desktop entry's StartupWMClass says
// (GTK would otherwise capitalise the program name).
void nameWindowClass() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_program_class(display, kApplicationId);
#endif
}

}  // namespace

// The application id is unique on the user's session bus, which is the user's already.
bool BecomeSingleCopy(const std::string&) {
  // The application's start-up needs GTK; without a display RunWindow reports the failure.
  if (!gtk_init_check()) return true;
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    std::fprintf(stderr, "register application: %s\n", error->message);
    g_error_free(error);
    g_object_unref(application);
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    if (bus != nullptr) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return false;
  }
  // A later copy's start activates this one.
  g_signal_connect(application, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer) { presentWindow(); }), nullptr);
  singleApplication = application;
  return true;
}

void PresentWindow() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        presentWindow();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void EndWindow() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        endWindow();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

Result<> RunWindow(const WindowSettings& settings, const PageFiles& files, StartupHook startup,
                   const PageBridge& bridge) {
  // The window draws one web view's CPU-drawn picture: GTK's cairo renderer does that without
  // a GL context of its own. A renderer the user chose stays.
  setenv("GSK_RENDERER", "cairo", /*overwrite=*/0);
  g_set_prgname(kApplicationId);
  if (!gtk_init_check()) {
    const char* display = std::getenv("DISPLAY");
    return Fail(std::string("cannot open display") +
                (display != nullptr ? std::string(" ") + display : std::string()));
  }
  nameWindowClass();
  auto* shell = new Shell;  // lives until the process ends, like the window
  shell->startup = std::move(startup);
  shell->keepRunning = settings.keepRunning;
  shell->startHidden = settings.startHidden;

  WebKitWebContext* context = webkit_web_context_get_default();
  ServePageFiles(context, files);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* viewConfig = viewSettings();
  // The page keeps nothing between runs, so its web data stays in memory, out of the user's
  // folders.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "network-session", session, "user-content-manager",
                                             content, "settings", viewConfig, nullptr));
  g_object_unref(session);
  g_object_unref(viewConfig);
  g_object_unref(content);
  if (shell->view == nullptr) {
    return Fail("cannot create the web view");
  }
  DOVETUN_TRY(ConnectPageBridge(shell->view, bridge));
  KeepViewOnPage(shell->view);

  GtkApplication* application = registerApplication();  // lives until the process ends
  shell->window = GTK_WINDOW(gtk_window_new());
  if (application != nullptr) gtk_window_set_application(shell->window, application);
  gtk_window_set_title(shell->window, settings.title.c_str());
  gtk_window_set_default_size(shell->window, settings.width, settings.height);
  gtk_window_set_resizable(shell->window, TRUE);
  // The program carries its icon as a resource, so the window has it also when not installed.
  gtk_icon_theme_add_resource_path(
      gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(shell->window))),
      kIconResourcePath);
  gtk_window_set_icon_name(shell->window, kIconName);
  gtk_window_set_child(shell->window, GTK_WIDGET(shell->view));
  // The window and its boxes take the theme's colours; the page follows the theme's dark
  // preference, and WebKit scales it by the desktop's text-scaling factor (gtk-xft-dpi) itself.
  addBlockers(*shell);
  ShowScriptDialogsInWindow(shell->view, shell->window);

  shell->loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(shell->window, "close-request", G_CALLBACK(closeRequested), shell);
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(loadChanged), shell);
  g_signal_connect(shell->view, "web-process-terminated", G_CALLBACK(webProcessTerminated), shell);

  theShell = shell;
  webkit_web_view_load_uri(shell->view, kStartPage);
  g_main_loop_run(shell->loop);
  return {};
}

}  // namespace dovetun
