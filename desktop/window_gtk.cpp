// The window shell on GTK 4 with WebKitGTK 6.0: one window, one web view showing the page served
// from memory under the "app" scheme, and the page bridge carried by a script message handler
// with reply.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/window.h"

namespace dovetun {

namespace {

// kPageOrigin and kStartPage spell this scheme out again, so the three change together: serveFile
// answers only for this scheme, and decidePolicy refuses a start page outside the origin.
constexpr const char* kScheme = "app";
constexpr std::string_view kPageOrigin = "app://frontend/";
constexpr const char* kStartPage = "app://frontend/index.html";
constexpr const char* kIconName = "dovetun-client";
constexpr const char* kIconResourcePath = "/org/dovetun/client/icons";
// Page calls may block for seconds (waiting for start-up, the keyring); this many run at once.
constexpr int kMaxConcurrentCalls = 16;

// The page loads nothing from outside the executable. Inline styles stay allowed for the page's
// own drawing; inline script does not.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self' app:; script-src 'self' app:; style-src 'self' app: 'unsafe-inline'; "
    "img-src 'self' app: data:; object-src 'none'; base-uri 'none'";

constexpr const char* kCrashText =
    "The web view process crashed and the application needs to be restarted.";

// Everything the signal handlers need; lives until the process ends.
struct Shell {
  // Borrowed from RunWindow's caller, like bridge. The handlers read through both pointers, so the
  // objects must outlive the message loop, and the bridge also the calls still running on worker
  // threads.
  const PageFiles* files = nullptr;
  const PageBridge* bridge = nullptr;
  StartupHook startup;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  // Runs runCall for each PendingCall that receiveCall pushes.
  GThreadPool* calls = nullptr;
  // Touched only by loadChanged on the main thread, like shown, so neither flag needs a lock.
  bool startupCalled = false;
  bool shown = false;
};

// One page call in flight: made on the main thread, run on a worker, answered on the main thread.
struct PendingCall {
  // A worker uses only the bridge, the two texts and the result; reply and context are for the
  // main thread.
  const PageBridge* bridge = nullptr;
  std::string operation;
  std::string argsJson;
  // A counted reference, as is context: receiveCall takes both and answerCall releases them.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // A placeholder until runCall overwrites it; answerCall is scheduled only after that.
  Result<nlohmann::json> result = nullptr;
};

// Shared by receiveCall (who may call the bridge) and decidePolicy (where the view may go), so
// both follow the same origin.
bool isOurPage(std::string_view uri) { return uri.starts_with(kPageOrigin); }

// Builds the script that defines App. With an operation named Stop, App.Stop(1) posts the text
// {"op":"Stop","args":[1]}, which receiveCall parses, and returns the promise that answerCall
// settles.
std::string bridgeScript(const PageBridge& bridge) {
  // Captures the message handler before any page script runs, so the page cannot swap it.
  std::string script =
      "(() => {\n"
      "  'use strict';\n"
      "  const handler = window.webkit.messageHandlers.bridge;\n"
      "  const post = handler.postMessage.bind(handler);\n"
      "  const app = {};\n"
      "  for (const op of ";
  // A JSON array of strings is also a JavaScript array literal, so dump does the quoting and
  // escaping of the names.
  script += nlohmann::json(bridge.OperationNames()).dump();
  // The property is not writable by default and the object is frozen, so page script can replace
  // neither App nor its methods.
  script +=
      ") {\n"
      "    app[op] = (...args) => post(JSON.stringify({ op, args }));\n"
      "  }\n"
      "  Object.defineProperty(window, 'App', { value: Object.freeze(app), enumerable: true });\n"
      "})();\n";
  return script;
}

// Answers one request for an app: address from the files in memory. A path that is not in the map
// fails the load; there is no fallback to the start page.
void serveFile(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  auto found = shell->files->find(path);
  if (found == shell->files->end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const PageFile& file = found->second;
  // The stream reads the file's bytes in place and, with no destroy function, never frees them, so
  // the content must stay unchanged while a response is being read.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file.content.data(), static_cast<gssize>(file.content.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.content.size()));
  // The copy guarantees the terminating null that the C functions below need.
  std::string mimeType(file.mimeType);
  webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", mimeType.c_str());
  // The response takes over the headers here, which is why only the response and the stream are
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The last step of a page call, on the main thread because the reply and the script context belong
// there. A result resolves the page's promise, an error rejects it with the error's text.
gboolean answerCall(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->result) {
    // Texts from the configuration file need not be valid UTF-8; never throw on them.
    std::string json = call->result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The value has to be created in the context the call came from, which is why PendingCall
    // keeps it.
    JSCValue* value = jsc_value_new_from_json(call->context, json.c_str());
    webkit_script_message_reply_return_value(call->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(call->reply,
                                                     call->result.error().Text().c_str());
  }
  // Releases what receiveCall took: the two references and the job itself.
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  // Tells GLib to drop the source, so the job is not answered a second time after its deletion.
  return G_SOURCE_REMOVE;
}

// Runs on a pool thread, where the operation may block without freezing the window.
void runCall(gpointer data, gpointer) {
  auto* call = static_cast<PendingCall*>(data);
  call->result = call->bridge->Call(call->operation, call->argsJson);
  // While RunWindow's loop runs it owns the default context, so answerCall is queued to the main
  // thread. The job may be deleted at any moment after this, so nothing here may touch it again.
  g_main_context_invoke(nullptr, answerCall, call);
}

// Takes one message from the page on the main thread, checks it and leaves the work to the pool.
// Returning TRUE tells WebKit that the reply is dealt with, either at once with an error or later
// by answerCall.
gboolean receiveCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The view's current address decides, and a view that has none yet is refused too.
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (uri == nullptr || !isOurPage(uri)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: not our page");
    return TRUE;
  }
  // Stays null when the page posts something other than a string, and becomes a discarded value
  // when the text is not JSON. is_object is false for both, so the check below covers them.
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
  }
  // The order matters: indexing by name throws on an array or a number, so the object test comes
  // first, and contains keeps operator[] from adding a missing key.
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
    return TRUE;
  }
  auto* call = new PendingCall;
  call->bridge = shell->bridge;
  call->operation = message["op"].get<std::string>();
  // The arguments travel on as JSON text: a call with 7 and "a" gives [7,"a"], one without
  // arguments gives [], and a message without the args key gives null.
  call->argsJson = message.contains("args") ? message["args"].dump() : "null";
  // WebKit lends the reply only for the length of this handler; without the extra reference it
  // would be gone before the worker finishes.
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // With kMaxConcurrentCalls jobs running, further ones wait in the pool's queue. The error can be
  // ignored because GLib keeps the job queued even when it cannot start a new thread.
  g_thread_pool_push(shell->calls, call, nullptr);
  return TRUE;
}

// Returning TRUE means the decision has been made here, FALSE leaves it to WebKit's default.
// Reloads and links within the page's origin go ahead, and a link to any other address does
// nothing.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  // Whether a response can be displayed is left to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && isOurPage(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Every other address, and every new window, is refused: the view never leaves the page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Both branches act once, so a later load neither runs the hook again nor raises the window.
// WebKit reports FINISHED after a failed load as well, so the window appears even then.
void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED && !shell->startupCalled) {
    shell->startupCalled = true;
    // The thread gets its own copy of the hook, and a hook that blocks does not hold up the
    // message loop.
    std::thread([hook = shell->startup] { hook(Context::Background()); }).detach();
  }
  if (event == WEBKIT_LOAD_FINISHED && !shell->shown) {
    shell->shown = true;
    gtk_window_present(shell->window);
  }
}

// Hides the window and lets g_main_loop_run return in RunWindow. TRUE stops GTK's default handler,
// which would destroy the window while Shell still points to it.
gboolean closeRequested(GtkWindow* window, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  g_main_loop_quit(shell->loop);
  return TRUE;
}

void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  // This reason means the program itself asked for the end of the web process, so it is no crash.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;
  }
  auto* shell = static_cast<Shell*>(data);
  std::fprintf(stderr, "%s\n", kCrashText);
  // GtkMessageDialog is deprecated in newer GTK 4 releases; the macros silence the warning for
  // this call only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_message_dialog_new(shell->window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", kCrashText);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkWidget*, int, gpointer) { std::_Exit(1); }),
                   nullptr);
  // Presenting does not block: the loop goes on until the user answers. Any response, closing the
  // dialog included, ends the process with status 1 and runs no destructors.
  gtk_window_present(GTK_WINDOW(box));
}

// Keys a browser would act on (reload, zoom, find, print, caret browsing, inspector, history).
// Editing keys stay with the page's fields.
gboolean keyPressed(GtkEventControllerKey*, guint key, guint, GdkModifierType state, gpointer) {
  const bool control = (state & GDK_CONTROL_MASK) != 0;
  const bool alt = (state & GDK_ALT_MASK) != 0;
  // These keys are swallowed with or without modifiers.
  switch (key) {
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
    case GDK_KEY_Print:
      return TRUE;
    // Alt with an arrow moves through the history; without Alt the arrows must reach the page to
    // move the caret.
    case GDK_KEY_Left:
    case GDK_KEY_Right:
      return alt;
    default:
      break;
  }
  if (!control) {
    return FALSE;
  }
  // With Shift held the key value is the capital letter, so Ctrl+Shift+R arrives as R; lowering it
  // lets one case cover both.
  switch (gdk_keyval_to_lower(key)) {
    case GDK_KEY_r:
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_p:
    case GDK_KEY_s:
    case GDK_KEY_o:
    case GDK_KEY_u:
    case GDK_KEY_i:
    case GDK_KEY_j:
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    case GDK_KEY_c:
      return (state & GDK_SHIFT_MASK) != 0;  // the inspector's picker; plain Ctrl+C copies
    default:
      return FALSE;
  }
}

// The mouse's back and forward buttons.
void historyButtonPressed(GtkGestureClick* gesture, int, double, double, gpointer) {
  // Claiming the press in the capture phase cancels it for the web view below, which would
  // otherwise navigate.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

// Needs the window and the view to exist already. The widgets take ownership of the controllers,
// so nothing is released here.
void addBlockers(Shell& shell) {
  GtkEventController* keys = gtk_event_controller_key_new();
  // In the capture phase the window sees a key before the focused web view does; in the bubble
  // phase the view could have acted on it first.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(keyPressed), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(shell.window), keys);
  // A gesture listens to a single button number, so each button gets its own.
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
  // Also stops printing started by the page's script, which the key filter cannot catch.
  g_signal_connect(
      shell.view, "print",
      G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }), nullptr);
}

// Returns a new reference, which the caller releases once the view holds its own.
WebKitSettings* viewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  return settings;
}

// Colours both layers, the window and the web view's own backdrop, so no other colour shows before
// the page paints. The style is added for the whole display and so applies to the program's other
// windows too.
void makeBackgroundWhite(Shell& shell) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background: #ffffff; }", -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(shell.window)),
                                             GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkRGBA white = {1.0f, 1.0f, 1.0f, 1.0f};
  webkit_web_view_set_background_color(shell.view, &white);
}

}  // namespace

// Builds everything in order of dependency: GTK, the call pool, the scheme and bridge, the view,
// the window, then the signals. Each failure returns before the window is shown.
Result<> RunWindow(const WindowSettings& settings, const PageFiles& files, StartupHook startup,
                   const PageBridge& bridge) {
  // Unlike gtk_init, this reports a missing display instead of ending the program. With DISPLAY
  // set to :5 the error reads "cannot open display :5".
  if (!gtk_init_check()) {
    const char* display = std::getenv("DISPLAY");
    return Fail(std::string("cannot open display") +
                (display != nullptr ? std::string(" ") + display : std::string()));
  }
  auto* shell = new Shell;  // lives until the process ends, like the window
  shell->files = &files;
  shell->bridge = &bridge;
  shell->startup = std::move(startup);

  GError* error = nullptr;
  // Not exclusive, so threads are started as calls arrive and not all at once.
  shell->calls = g_thread_pool_new(runCall, nullptr, kMaxConcurrentCalls, FALSE, &error);
  if (shell->calls == nullptr) {
    // The message is copied into the failure before the GError that owns it is freed.
    Error failure("cannot start the page's call threads: " + std::string(error->message));
    g_error_free(error);
    return Fail(failure);
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serveFile, shell, nullptr);
  // Lets WebKit treat the page like one loaded over https.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name must match the signal detail below and messageHandlers.bridge in bridgeScript. The
  // null world is the page's own, where that script runs.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                              nullptr)) {
    return Fail("cannot register the page bridge");
  }
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(receiveCall),
                   shell);
  // Injected at document start so that App exists before the page's scripts run, and in the top
  // frame only, so embedded frames get no App.
  WebKitUserScript* script =
      webkit_user_script_new(bridgeScript(bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* viewConfig = viewSettings();
  // The web context and the content manager can be set only at construction, so the scheme and the
  // bridge are prepared before this.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, "settings",
                                             viewConfig, nullptr));
  g_object_unref(viewConfig);
  g_object_unref(content);
  if (shell->view == nullptr) {
    return Fail("cannot create the web view");
  }

  shell->window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(shell->window, settings.title.c_str());
  gtk_window_set_default_size(shell->window, settings.width, settings.height);
  gtk_window_set_resizable(shell->window, TRUE);
  // The program carries its icon as a resource, so the window has it also when not installed.
  gtk_icon_theme_add_resource_path(
      gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(shell->window))),
      kIconResourcePath);
  gtk_window_set_icon_name(shell->window, kIconName);
  // The window takes over the view's floating reference.
  gtk_window_set_child(shell->window, GTK_WIDGET(shell->view));
  makeBackgroundWhite(*shell);
  addBlockers(*shell);

  // The null context is the default one, to which runCall sends its answers.
  shell->loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(shell->window, "close-request", G_CALLBACK(closeRequested), shell);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decidePolicy), shell);
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(loadChanged), shell);
  g_signal_connect(shell->view, "web-process-terminated", G_CALLBACK(webProcessTerminated), shell);

  // Comes after the handlers are connected, so loadChanged sees the start of this first load.
  webkit_web_view_load_uri(shell->view, kStartPage);
  g_main_loop_run(shell->loop);
  return {};
}

}  // namespace dovetun
