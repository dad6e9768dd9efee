/*
 * Registers, removes and reads back one task in the root folder of the Windows Task Scheduler over
 * COM, and looks up the user and program path such a task names. Each of the three task functions
 * opens COM for its thread, gets the root folder and then makes its call under kTaskName. Their
 * locals stand in that order because destruction runs backwards: every interface pointer must be
 * released before COM is closed. A failed step ends the function with an error that names the
 * step.
 */
#include "desktop/headless/task_scheduler.h"

// clang-format off
#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>
// clang-format on

#include <string_view>

#include "common/os_error.h"
#include "common/utf16_win.h"
#include "desktop/headless/task_xml.h"

namespace dovetun {
namespace {

// A COM interface pointer released at the end of its scope.
template <typename Interface>
struct Ref {
  Interface* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  // Gives the address for an out parameter. A pointer already held is not released first, so use
  // it only on an empty Ref.
  Interface** put() { return &p; }
  Interface* operator->() const { return p; }
};

// A BSTR freed at the end of its scope.
struct Bstr {
  BSTR text;
  explicit Bstr(std::string_view utf8) : text(SysAllocString(Widen(utf8).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text); }
};

// A VARIANT that holds a BSTR, or nothing (VT_EMPTY) for an empty text, and frees it.
struct TextVariant {
  VARIANT value;
  explicit TextVariant(std::string_view utf8 = {}) {
    // Sets VT_EMPTY first, so the early return for an empty text still leaves a value that
    // VariantClear accepts.
    VariantInit(&value);
    if (utf8.empty()) return;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(Widen(utf8).c_str());
  }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  ~TextVariant() { VariantClear(&value); }
};

// Unwraps a system code where there is one: 0x80070005 has the facility FACILITY_WIN32 and is
// reported as code 5, access denied. Other results keep their full value.
Error comError(std::string_view what, HRESULT result) {
  // A failed HRESULT of the system's own facility carries a Windows error code.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return OsError(what, HRESULT_CODE(result));
  return OsError(what, static_cast<int>(result));
}

// COM for this thread for the scope of one call; a thread that already has it keeps it.
struct ComScope {
  HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    // S_FALSE, for a thread that already had COM in this mode, counts as success and needs its own
    // CoUninitialize. A thread set up in another mode gives a failure, which must not be balanced.
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

// The root folder of the Task Scheduler on this machine.
Result<> rootFolder(Ref<ITaskFolder>& folder) {
  Ref<ITaskService> service;
  HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITaskService, reinterpret_cast<void**>(service.put()));
  if (FAILED(result)) return Fail(comError("the Task Scheduler", result));
  TextVariant none;
  // Four empty variants mean this machine and the current user's own token.
  result = service->Connect(none.value, none.value, none.value, none.value);
  if (FAILED(result)) return Fail(comError("connecting to the Task Scheduler", result));
  Bstr root("\\");
  result = service->GetFolder(root.text, folder.put());
  if (FAILED(result)) return Fail(comError("the Task Scheduler's root folder", result));
  return {};
}

}  // namespace

Result<> RegisterTask(const std::string& xml, const std::string& password) {
  ComScope com;
  Ref<ITaskFolder> folder;
  DOVETUN_TRY(rootFolder(folder));
  std::string user = DOVETUN_TRY(CurrentUserId());
  const bool withPassword = !password.empty();
  Ref<IRegisteredTask> task;
  Bstr name(kTaskName);
  Bstr definition(xml);
  TextVariant userId(user);
  TextVariant secret(password);
  TextVariant noSddl;
  // TASK_CREATE_OR_UPDATE replaces a task of the same name, so registering twice leaves one. The
  // logon type follows from the password alone and has to agree with the LogonType that TaskXml
  // wrote: a password for kStartup, an empty one for kLogon.
  HRESULT result = folder->RegisterTask(
      name.text, definition.text, TASK_CREATE_OR_UPDATE, userId.value, secret.value,
      withPassword ? TASK_LOGON_PASSWORD : TASK_LOGON_INTERACTIVE_TOKEN, noSddl.value, task.put());
  if (FAILED(result)) return Fail(comError("registering the task", result));
  return {};
}

Result<> DeleteTask() {
  ComScope com;
  Ref<ITaskFolder> folder;
  DOVETUN_TRY(rootFolder(folder));
  Bstr name(kTaskName);
  HRESULT result = folder->DeleteTask(name.text, 0);
  if (FAILED(result)) return Fail(comError("removing the task", result));
  return {};
}

Result<std::string> RegisteredTaskXml() {
  ComScope com;
  Ref<ITaskFolder> folder;
  DOVETUN_TRY(rootFolder(folder));
  Ref<IRegisteredTask> task;
  Bstr name(kTaskName);
  HRESULT result = folder->GetTask(name.text, task.put());
  if (FAILED(result)) return Fail(comError("the task", result));
  BSTR xml = nullptr;
  result = task->get_Xml(&xml);
  if (FAILED(result)) return Fail(comError("the task's XML", result));
  // The length comes from the BSTR itself, and the text is copied out before the BSTR is freed.
  std::string text = Narrow(std::wstring_view(xml, SysStringLen(xml)));
  SysFreeString(xml);
  return text;
}

Result<std::string> CurrentUserId() {
  wchar_t user[256];
  DWORD userLength = static_cast<DWORD>(std::size(user));
  if (!GetUserNameW(user, &userLength)) {
    return Fail(OsError("the user's name", static_cast<int>(GetLastError())));
  }
  wchar_t domain[256];
  DWORD domainLength = static_cast<DWORD>(std::size(domain));
  // A result of 0 means there is no domain to put in front, and the bare name is returned.
  // Otherwise OFFICE and ann give OFFICE\ann.
  if (GetEnvironmentVariableW(L"USERDOMAIN", domain, domainLength) == 0) {
    return Narrow(user);
  }
  return Narrow(domain) + "\\" + Narrow(user);
}

Result<std::string> ThisProgramPath() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // A path that does not fit is cut and its length reported as the buffer's size, so a length
  // equal to the size is a failure too.
  if (length == 0 || length >= std::size(path)) {
    return Fail(OsError("the program's path", static_cast<int>(GetLastError())));
  }
  return Narrow(std::wstring_view(path, length));
}

}  // namespace dovetun
