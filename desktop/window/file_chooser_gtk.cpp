/*
 * Puts the question to the user through GTK's native chooser while the asking thread sleeps. Both
 * public methods meet in askOnMainLoop, which keeps a Question on its own stack, hands its address
 * to the main loop and waits on the future. There ask shows the dialog, and answered later fulfils
 * the promise with the path or with nothing.
 */
#include "desktop/window/file_chooser.h"

#include <gtk/gtk.h>

#include <future>

namespace dovetun {
namespace {

// One question to the user, asked on the main loop's thread and answered through answer.
struct Question {
  GtkFileChooserAction action;
  std::string suggestedName;
  std::promise<std::optional<std::filesystem::path>> answer;
};

// Besides a cancel, a chosen file without a local path also leaves chosen empty, since
// g_file_get_path then returns null.
void answered(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* question = static_cast<Question*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (file != nullptr) {
      if (char* path = g_file_get_path(file)) {
        chosen = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // This wakes the thread whose stack holds question, so nothing after it may use question.
  question->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

// GTK 4.8, Debian 12's, has the native chooser but not GtkFileDialog (4.10).
gboolean ask(gpointer data) {
  auto* question = static_cast<Question*>(data);
  bool saving = question->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(saving ? "导出配置" : "导入配置", nullptr, question->action,
                                  saving ? "保存" : "打开", "取消");
  if (saving) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), question->suggestedName.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(answered), question);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Removing the source makes ask run once; the dialog stays open after it, kept by the reference
  // that answered drops.
  return G_SOURCE_REMOVE;
}

class GtkFileChooser final : public FileChooser {
 public:
  Result<std::optional<std::filesystem::path>> ChooseToSave(
      std::string_view suggestedName) override {
    return askOnMainLoop(GTK_FILE_CHOOSER_ACTION_SAVE, std::string(suggestedName));
  }
  Result<std::optional<std::filesystem::path>> ChooseToOpen() override {
    return askOnMainLoop(GTK_FILE_CHOOSER_ACTION_OPEN, "");
  }

 private:
  static Result<std::optional<std::filesystem::path>> askOnMainLoop(GtkFileChooserAction action,
                                                                    std::string suggestedName) {
    Question question{action, std::move(suggestedName), {}};
    auto answer = question.answer.get_future();
    // A null context means the default one. Called on the main loop's own thread, ask would run at
    // once and the wait below would then block the loop that has to deliver the response.
    g_main_context_invoke(nullptr, ask, &question);
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<FileChooser> DesktopFileChooser() { return std::make_shared<GtkFileChooser>(); }

}  // namespace dovetun
