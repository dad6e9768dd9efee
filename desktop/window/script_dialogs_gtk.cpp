/*
 * Answers a page's alert and confirm calls with modal GTK message boxes. The view's script-dialog
 * signal hands each request to scriptDialog, which builds a box and returns without waiting; the
 * box's response signal later hands the user's choice to answered, which settles the request and
 * destroys the box. The request travels between the two as signal data.
 */
#include "desktop/window/script_dialogs_gtk.h"

namespace dovetun {

namespace {

constexpr const char* kCancelText = "取消";
constexpr const char* kOkText = "确定";

void answered(GtkDialog* box, int response, gpointer data) {
  auto* request = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Only the OK button confirms: Escape or the close button gives another response code, such as
    // GTK_RESPONSE_DELETE_EVENT, and so counts as a refusal.
    webkit_script_dialog_confirm_set_confirmed(request, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(request);
  // Gives back the reference taken when the response signal was connected; request must not be
  // used after this.
  webkit_script_dialog_unref(request);
  gtk_window_destroy(GTK_WINDOW(box));
}

gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // FALSE lets the web view's default handling take the other types.
    return FALSE;
  }
  auto* window = static_cast<GtkWindow*>(data);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* box = gtk_message_dialog_new(
      window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(request));
  // The buttons speak the page's language, not the toolkit's. A confirmation defaults to 取消,
  // so that Enter never deletes by accident.
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), kCancelText, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), kOkText, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const char* title = gtk_window_get_title(window);
  gtk_window_set_title(GTK_WINDOW(box), title != nullptr ? title : "");
  // The page's script stays blocked until the request is closed, which the answer does.
  g_signal_connect(box, "response", G_CALLBACK(answered), webkit_script_dialog_ref(request));
  gtk_window_present(GTK_WINDOW(box));
  // TRUE claims the request although no answer exists yet; the extra reference keeps it alive
  // until then.
  return TRUE;
}

}  // namespace

void ShowScriptDialogsInWindow(WebKitWebView* view, GtkWindow* window) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(scriptDialog), window);
}

}  // namespace dovetun
