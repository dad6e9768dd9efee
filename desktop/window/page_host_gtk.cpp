#include "desktop/window/page_host_gtk.h"

#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <string_view>

namespace dovetun {

namespace {

constexpr const char* kScheme = "app";
constexpr std::string_view kPageOrigin = "app://frontend/";
// Page calls may block for seconds (waiting for start-up, the keyring); this many run at once.
constexpr int kMaxConcurrentCalls = 16;

// The page loads nothing from outside the executable and holds no frames. Inline styles stay
// allowed for the page's own drawing; inline script does not.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self' app:; script-src 'self' app:; style-src 'self' app: 'unsafe-inline'; "
    "img-src 'self' app: data:; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "base-uri 'none'";

bool isOurPage(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
}

struct BridgeHost {
  const PageBridge* bridge = nullptr;
  WebKitWebView* view = nullptr;
  GThreadPool* workers = nullptr;
  std::string key;  // known only to the bridge script in the page's top frame
};

// The message handler is reachable from every frame of the view, but only the bridge script,
// injected into the top frame alone, holds this key; calls without it are refused.
std::string newCallKey() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    key += part;
  }
  return key;
}

// One page call in flight: taken on the main thread, run on a worker, answered on the main thread.
struct PendingCall {
  const PageBridge* bridge = nullptr;
  std::string operation;
  std::string argsJson;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  Result<PageBridge::Json> result = nullptr;
};

std::string bridgeScript(const PageBridge& bridge, const std::string& key) {
  // Captures the message handler and the JSON writer before any page script runs, so the page
  // can neither swap them nor see the key.
  std::string script =
      "(() => {\n"
      "  'use strict';\n"
      "  const handler = window.webkit.messageHandlers.bridge;\n"
      "  const post = handler.postMessage.bind(handler);\n"
      "  const stringify = JSON.stringify;\n"
      "  const key = ";
  script += nlohmann::json(key).dump();
  script +=
      ";\n"
      "  const app = {};\n"
      "  for (const op of ";
  script += nlohmann::json(bridge.OperationNames()).dump();
  script +=
      ") {\n"
      "    app[op] = (...args) => post(stringify({ op, args, key }));\n"
      "  }\n"
      "  Object.defineProperty(window, 'App', { value: Object.freeze(app), enumerable: true });\n"
      "})();\n";
  return script;
}

void serveFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const PageFiles*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  auto found = files->find(path);
  if (found == files->end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const PageFile& file = found->second;
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file.content.data(), static_cast<gssize>(file.content.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.content.size()));
  std::string mimeType(file.mimeType);
  webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", mimeType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean answerCall(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->result) {
    // Texts from the configuration file need not be valid UTF-8; never throw on them.
    std::string json = call->result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(call->context, json.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(call->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(call->reply, "bridge: unreadable result");
    }
  } else {
    webkit_script_message_reply_return_error_message(call->reply,
                                                     call->result.error().Text().c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

void runCall(gpointer data, gpointer) {
  auto* call = static_cast<PendingCall*>(data);
  // Every promise settles: an operation that throws rejects its call instead of ending the
  // program on a worker thread.
  try {
    call->result = call->bridge->Call(call->operation, call->argsJson);
  } catch (const std::exception& exception) {
    call->result = Fail(call->operation + ": " + exception.what());
  }
  g_main_context_invoke(nullptr, answerCall, call);
}

gboolean receiveCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) {
  auto* host = static_cast<BridgeHost*>(data);
  if (!isOurPage(webkit_web_view_get_uri(host->view))) {
    webkit_script_message_reply_return_error_message(reply, "bridge: not our page");
    return TRUE;
  }
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
    return TRUE;
  }
  if (!message.contains("key") || message["key"] != host->key) {
    webkit_script_message_reply_return_error_message(reply, "bridge: not our page");
    return TRUE;
  }
  auto* call = new PendingCall;
  call->bridge = host->bridge;
  call->operation = message["op"].get<std::string>();
  call->argsJson = message.contains("args") ? message["args"].dump() : "null";
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  g_thread_pool_push(host->workers, call, nullptr);
  return TRUE;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (isOurPage(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Every other address, and every new window, is refused: the view never leaves the page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void ServePageFiles(WebKitWebContext* context, const PageFiles& files) {
  webkit_web_context_register_uri_scheme(context, kScheme, serveFile,
                                         const_cast<PageFiles*>(&files), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
}

void KeepViewOnPage(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
}

Result<> ConnectPageBridge(WebKitWebView* view, const PageBridge& bridge) {
  auto* host = new BridgeHost{&bridge, view, nullptr, newCallKey()};  // lives as long as the view
  GError* error = nullptr;
  host->workers = g_thread_pool_new(runCall, nullptr, kMaxConcurrentCalls, FALSE, &error);
  if (host->workers == nullptr) {
    Error failure("cannot start the page bridge's threads: " + std::string(error->message));
    g_error_free(error);
    delete host;
    return Fail(failure);
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                              nullptr)) {
    return Fail("cannot register the page bridge");
  }
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(receiveCall),
                   host);
  WebKitUserScript* script = webkit_user_script_new(
      bridgeScript(bridge, host->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return {};
}

}  // namespace dovetun
