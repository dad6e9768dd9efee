#pragma once

// The page's alert and confirm boxes as the window's own dialogs. GTK-only; the neutral interface
// is desktop/window/window.h.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace dovetun {

// Shows view's alert and confirmation boxes as modal dialogs over window, titled with its title,
// with the page's message as plain text and the toolkit's translated OK and Cancel buttons.
// Escape or closing a confirmation answers false. The page's script waits until the user answers.
// Other boxes (prompt, leaving the page) keep the web view's own.
void ShowScriptDialogsInWindow(WebKitWebView* view, GtkWindow* window);

}  // namespace dovetun
