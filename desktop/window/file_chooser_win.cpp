/*
 * Runs the shell's save or open dialog on the calling thread and turns the user's choice into a
 * path. The two methods of ShellFileChooser differ only in the class and interface they pass to
 * ask, which works through the IFileDialog base that both interfaces share. A cancel comes back as
 * an empty optional, any other failed step as an Error.
 */
#include "desktop/window/file_chooser.h"

#include <shobjidl.h>
#include <windows.h>

#include "common/os_error.h"
#include "desktop/window/webview2/com_win.h"

namespace dovetun {
namespace {

// The shell's dialogs want a single-threaded apartment on the thread that shows them; a page
// call's worker thread enters one for the question and leaves it after.
class Apartment {
 public:
  // S_FALSE, for a thread already in such an apartment, counts as success and needs its
  // CoUninitialize too; a thread in the other mode gets a failure, which must not be balanced.
  Apartment() : entered(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~Apartment() {
    if (entered) CoUninitialize();
  }

 private:
  bool entered;
};

Error shellError(std::string_view what, HRESULT result) {
  return OsError(what, static_cast<int>(result));
}

Result<std::optional<std::filesystem::path>> ask(const CLSID& kind, const IID& iid,
                                                 std::string_view suggestedName) {
  // Declared first so that it is destroyed last: dialog and item go while COM is still
  // initialised.
  Apartment apartment;
  ComRef<IFileDialog> dialog;
  HRESULT made = CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, iid,
                                  reinterpret_cast<void**>(dialog.Put()));
  if (FAILED(made)) return Fail(shellError("file dialog", made));
  static const COMDLG_FILTERSPEC kTypes[] = {{L"JSON", L"*.json"}, {L"*", L"*.*"}};
  dialog->SetFileTypes(2, kTypes);
  dialog->SetDefaultExtension(L"json");
  if (!suggestedName.empty()) dialog->SetFileName(Widen(suggestedName).c_str());
  HRESULT shown = dialog->Show(nullptr);
  // A cancel is itself a failure code, so it must be tested before FAILED.
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>();
  if (FAILED(shown)) return Fail(shellError("file dialog", shown));
  ComRef<IShellItem> item;
  HRESULT got = dialog->GetResult(item.Put());
  if (FAILED(got)) return Fail(shellError("file dialog", got));
  PWSTR path = nullptr;
  HRESULT named = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(named)) return Fail(shellError("file dialog", named));
  std::filesystem::path chosen(path);
  // The shell allocated the string; chosen holds its own copy by now.
  CoTaskMemFree(path);
  return std::optional<std::filesystem::path>(std::move(chosen));
}

class ShellFileChooser final : public FileChooser {
 public:
  Result<std::optional<std::filesystem::path>> ChooseToSave(
      std::string_view suggestedName) override {
    return ask(CLSID_FileSaveDialog, IID_IFileSaveDialog, suggestedName);
  }
  Result<std::optional<std::filesystem::path>> ChooseToOpen() override {
    return ask(CLSID_FileOpenDialog, IID_IFileOpenDialog, "");
  }
};

}  // namespace

std::shared_ptr<FileChooser> DesktopFileChooser() { return std::make_shared<ShellFileChooser>(); }

}  // namespace dovetun
