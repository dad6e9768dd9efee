#pragma once

// The page side of the Windows window shell: serving the page from memory and carrying the
// bridge. Windows-only; the neutral interface is desktop/window/window.h.
#include <WebView2.h>

#include <functional>

#include "common/error.h"
#include "desktop/bridge/page_bridge.h"
#include "desktop/window/page_files.h"

namespace dovetun {

// The page's origin: a name that never resolves, so a request that is not served from memory
// goes nowhere.
inline constexpr const wchar_t* kPageOrigin = L"https://dovetun-client.invalid/";
inline constexpr const wchar_t* kStartPage = L"https://dovetun-client.invalid/index.html";

// Returns whether uri is on the page's origin.
bool IsOurPage(const wchar_t* uri);

// Serves files to view for every request under kPageOrigin, each with its MIME type and a content
// security policy that lets the page load nothing from elsewhere; a path that is not among files
// gets 404. environment makes the responses. files must outlive view.
Result<> ServePageFiles(ICoreWebView2* view, ICoreWebView2Environment* environment,
                        const PageFiles& files);

// Refuses every navigation of view to an address outside the page, and every new window.
Result<> KeepViewOnPage(ICoreWebView2* view);

// Gives view's pages, before any of their scripts run, the global object App with one method per
// operation of bridge. Each call runs on a worker thread (many at once) and its promise settles
// on the calling thread, which must run a message loop: with the operation's JSON result, or
// rejected with an Error whose message is the error's text. Malformed calls are rejected;
// messages from any other page are dropped. Calls scriptAdded on the calling thread once the
// script is in place (or could not be added): navigate only then. Fails when the bridge cannot be
// set up. bridge must outlive view.
Result<> ConnectPageBridge(ICoreWebView2* view, const PageBridge& bridge,
                           std::function<void(Result<>)> scriptAdded);

}  // namespace dovetun
