#pragma once

// The page side of the GTK window shell: serving the page and carrying the bridge. GTK-only; the
// neutral interface is desktop/window.h.
#include <webkit/webkit.h>

#include "common/error.h"
#include "desktop/bridge/page_bridge.h"
#include "desktop/window/page_files.h"

namespace dovetun {

// The address of the start page; the page's origin is everything under "app://frontend/".
inline constexpr const char* kStartPage = "app://frontend/index.html";

// Serves files under the "app" scheme of context, each with a content security policy that lets
// the page load nothing from elsewhere. files must outlive the context.
void ServePageFiles(WebKitWebContext* context, const PageFiles& files);

// Refuses every navigation of view to an address outside the page, and every new window.
void KeepViewOnPage(WebKitWebView* view);

// Gives view's pages, in their top frame only and before any of their scripts run, the global
// object App with one method per operation of bridge. Each call runs on a worker thread (many at
// once) and its promise settles on the main thread: with the operation's JSON result, or
// rejected with an Error whose message is the error's text. Calls from any other page, from a
// frame, or not made through App are rejected with "bridge: not our page". Fails when the bridge
// cannot be set up. bridge must outlive view.
Result<> ConnectPageBridge(WebKitWebView* view, const PageBridge& bridge);

}  // namespace dovetun
