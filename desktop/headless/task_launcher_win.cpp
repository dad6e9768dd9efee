// dovetun-tunnels-task.exe: what the Task Scheduler task starts. A console program started by a
// task of a logged-on user gets a console window of its own; this one, of the GUI subsystem,
// gets none, and starts dovetun-tunnels.exe from its own folder with its arguments and a console
// that has no window. It waits for it and ends with its exit status; the two are in one job
// that ends with this program, so a task stopped by the scheduler stops the runs too. Without
// arguments it starts nothing and ends with status 2, as dovetun-tunnels does.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) return 1;
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::wstring program = self.substr(0, self.find_last_of(L"\\/") + 1) + L"dovetun-tunnels.exe";
  // The arguments after this program's own name, as they were given.
  std::wstring line = GetCommandLineW();
  std::size_t rest = 0;
  if (!line.empty() && line[0] == L'"') {
    rest = line.find(L'"', 1);
    rest = rest == std::wstring::npos ? line.size() : rest + 1;
  } else {
    rest = line.find_first_of(L" \t");
    if (rest == std::wstring::npos) rest = line.size();
  }
  // Without arguments, dovetun-tunnels in a console of its own would wait for a key no one can
  // press in a console no one sees.
  if (line.find_first_not_of(L" \t", rest) == std::wstring::npos) return 2;
  std::wstring command = L"\"" + program + L"\"" + line.substr(rest);

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    return 1;
  }
  if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
