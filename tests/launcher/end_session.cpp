// For the tests under Wine: tells a running launcher that the Windows session ends, as the
// system does at log-off, and reports what happened.
//
// Usage: end_session PROGRAM [BROWSER_PID]
//   PROGRAM      the launcher's .exe path; only its window is told
//   BROWSER_PID  the process id of the browser it started, checked once the session's end has
//                been handled
//
// Prints "windows=N", "query=R" (what WM_QUERYENDSESSION returned) and, with BROWSER_PID,
// "browser=ended" or "browser=running". Exit status 0 when exactly one window answered the query
// with TRUE and WM_ENDSESSION returned (and the browser has ended, when given).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform.h"

namespace {

std::wstring fullPath(const std::wstring& path) {
  wchar_t out[MAX_PATH * 2];
  const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, out, nullptr);
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(out, n) : path;
}

struct Search {
  std::wstring program;
  std::vector<HWND> found;
};

BOOL CALLBACK visit(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t className[128];
  if (!::GetClassNameW(window, className, 128) ||
      std::wcscmp(className, ondrel::EndWatch::kWindowClass) != 0) {
    return TRUE;
  }
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    std::fwprintf(stderr, L"a launcher's window whose process cannot be opened: %lu\n", pid);
    return TRUE;
  }
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  const bool named = ::QueryFullProcessImageNameW(process, 0, image, &size);
  ::CloseHandle(process);
  if (named &&
      ::CompareStringOrdinal(image, static_cast<int>(size), search->program.c_str(),
                             static_cast<int>(search->program.size()), TRUE) == CSTR_EQUAL) {
    search->found.push_back(window);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: end_session PROGRAM [BROWSER_PID]\n");
    return 2;
  }
  Search search{fullPath(argv[1]), {}};
  ::EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  std::printf("windows=%zu\n", search.found.size());
  if (search.found.size() != 1) return 1;
  HWND window = search.found[0];
  DWORD_PTR answer = 0;
  const bool asked = ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                           SMTO_ABORTIFHUNG, 10000, &answer);
  std::printf("query=%d\n", asked ? static_cast<int>(answer) : -1);
  // Returns once the launcher has handled it: the system may end the process right after.
  DWORD_PTR ignored = 0;
  const bool ended = ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                           SMTO_ABORTIFHUNG, 20000, &ignored);
  std::printf("endsession=%s\n", ended ? "returned" : "timed out");
  bool browserEnded = true;
  if (argc > 2) {
    const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    HANDLE browser = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    browserEnded = !browser || ::WaitForSingleObject(browser, 0) == WAIT_OBJECT_0;
    if (browser) ::CloseHandle(browser);
    std::printf("browser=%s\n", browserEnded ? "ended" : "running");
  }
  std::fflush(stdout);
  return asked && answer == TRUE && ended && browserEnded ? 0 : 1;
}
