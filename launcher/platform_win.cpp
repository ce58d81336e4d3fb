// Platform layer for Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "platform.h"
#include "platform_detail.h"
#include "server.h"

namespace ondrel {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged:
// backslashes double only before a quote or the closing quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The program name is parsed by other rules (no escapes), and a path cannot hold a quote.
std::wstring quoteProgram(const std::wstring& program) {
  if (program.find_first_of(L" \t") == std::wstring::npos) return program;
  return L"\"" + program + L"\"";
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The file a program name stands for, with ".exe" added when the name has no extension, as the
// system adds it. A name without any directory part is looked up in the directories of PATH
// only: the system's own search would look in this program's folder and the current folder
// first, where anyone who can drop a file would be started instead. Empty when not found.
std::wstring resolveProgram(const std::wstring& program) {
  const auto lastPart = program.find_last_of(L"\\/:");
  const std::wstring name = lastPart == std::wstring::npos ? program : program.substr(lastPart + 1);
  const bool addExe = name.find(L'.') == std::wstring::npos;
  auto existing = [&](const std::wstring& path) -> std::wstring {
    if (isFile(path)) return path;
    if (addExe && isFile(path + L".exe")) return path + L".exe";
    return std::wstring();
  };
  if (lastPart != std::wstring::npos) return existing(program);
  const DWORD needed = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(needed, L'\0');
  path.resize(needed ? ::GetEnvironmentVariableW(L"PATH", path.data(), needed) : 0);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // An empty or relative entry would mean the current folder again.
    if (dir.size() < 2 || !(dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'))) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    std::wstring found = existing(dir + program);
    if (!found.empty()) return found;
  }
  return std::wstring();
}

// Starts the program at `path` (a full path: nothing is searched) with `args` after it.
HANDLE spawn(const std::wstring& path, const std::vector<std::wstring>& args) {
  std::wstring commandLine = quoteProgram(path);
  for (const std::wstring& a : args) commandLine += L" " + quoteArgument(a);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Long paths in a browser profile can pass MAX_PATH; the \\?\ form has no such limit.
std::wstring extendedPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (path.size() > 2 && path[1] == L':') return L"\\\\?\\" + path;
  return path;
}

// Removes what is in `dir`, except an entry named `keep` at its top (when given).
void removeContents(const std::wstring& dir, const wchar_t* keep = nullptr) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (keep && name == keep) continue;
    const std::wstring child = dir + L"\\" + name;
    const DWORD attrs = found.dwFileAttributes;
    if (attrs & FILE_ATTRIBUTE_READONLY) {
      ::SetFileAttributesW(child.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction or directory link is removed itself; what it points to is left alone.
      if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) removeContents(child);
      ::RemoveDirectoryW(child.c_str());
    } else {
      ::DeleteFileW(child.c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// True when `dir` holds nothing but (possibly) `keep`.
bool holdsOnly(const std::wstring& dir, const wchar_t* keep) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool only = true;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L".." && name != keep) only = false;
  } while (only && ::FindNextFileW(search, &found));
  ::FindClose(search);
  return only;
}

// The temporary directory, ending with a backslash, or empty.
std::wstring tempBase() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return std::wstring();
  return std::wstring(base, n);
}

std::wstring withSeparator(std::wstring dir) {
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  return dir;
}

// True when the open file holds exactly the marker's text.
bool holdsMarkerText(HANDLE file) {
  const DWORD expected = static_cast<DWORD>(std::strlen(kProfileMarkerText));
  std::string text(expected + 1, '\0');
  DWORD got = 0;
  if (!::ReadFile(file, text.data(), expected + 1, &got, nullptr)) return false;
  return got == expected && text.compare(0, expected, kProfileMarkerText) == 0;
}

struct WindowsOf {
  DWORD processId;
};

BOOL CALLBACK closeIfOwned(HWND window, LPARAM param) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == reinterpret_cast<WindowsOf*>(param)->processId) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

void restrictLibrarySearch() {
  // Every library loaded from now on, also by system code on this program's behalf, comes from
  // the system directory.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
}

void raiseDescriptorLimit() {}

std::string getEnv(const char* name) {
  const std::wstring wname = widen(name);
  const DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::string();
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  if (got == 0 || got >= needed) return std::string();
  value.resize(got);
  return narrow(value);
}

bool isNonDirectory(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Process::Process(Process&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Process::~Process() {
  if (handle_) ::CloseHandle(handle_);
}

void Process::waitUntilEnded() {
  if (handle_) ::WaitForSingleObject(handle_, INFINITE);
}

void Process::release() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}

void Process::askToEnd() {
  if (!handle_) return;
  WindowsOf target{::GetProcessId(handle_)};
  if (target.processId != 0) ::EnumWindows(closeIfOwned, reinterpret_cast<LPARAM>(&target));
}

void Process::forceEnd() {
  if (handle_) ::TerminateProcess(handle_, 1);
}

std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args, const ProfileDir*) {
  if (program.empty()) return std::nullopt;
  const std::wstring path = resolveProgram(widen(program));
  if (path.empty()) return std::nullopt;
  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (const std::string& a : args) wargs.push_back(widen(a));
  HANDLE process = spawn(path, wargs);
  if (!process) return std::nullopt;
  return Process(process);
}

// Windows has no stop signals; the session's end is watched by a window.
EndSignalsHeld::EndSignalsHeld() {}
EndSignalsHeld::~EndSignalsHeld() {}

// A browser's helpers hold files in the profile instead; its removal is retried for them.
void adoptOrphans() {}

void awaitChildren(int) {}

void openDefault(const std::string& url) {
  // By its full path in the system directory: a bare name would be looked for in this program's
  // folder and the current folder first.
  wchar_t system[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return;
  const std::wstring rundll32 = withSeparator(std::wstring(system, n)) + L"rundll32.exe";
  HANDLE process = spawn(rundll32, {L"url.dll,FileProtocolHandler", widen(url)});
  if (process) ::CloseHandle(process);
}

bool removeTree(const std::string& path) {
  const std::wstring target = extendedPath(widen(path));
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return true;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    removeContents(target);
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    ::RemoveDirectoryW(target.c_str());
  } else {
    ::DeleteFileW(target.c_str());
  }
  return !exists(target);
}

std::string tempDirectory() {
  std::wstring base = tempBase();
  // GetTempPathW ends with a backslash.
  if (!base.empty()) base.pop_back();
  return narrow(base);
}

std::string safeProfileParent(const std::string& dir) {
  const DWORD attrs =
      dir.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(widen(dir).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? dir
                                                                                : std::string();
}

std::vector<std::string> profileParents() {
  std::vector<std::string> parents;
  for (const std::string& candidate : {tempDirectory(), getEnv("LOCALAPPDATA")}) {
    std::string parent = safeProfileParent(candidate);
    if (!parent.empty() && std::find(parents.begin(), parents.end(), parent) == parents.end()) {
      parents.push_back(std::move(parent));
    }
  }
  return parents;
}

std::string configDirectory() {
  const std::string appData = getEnv("APPDATA");
  // Only a full path: a relative one would depend on the folder the program was started in.
  const bool full = appData.size() > 2 && (appData[1] == ':' || appData.rfind("\\\\", 0) == 0);
  return full ? joinPath(appData, "Ondrel") : std::string();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

namespace {

struct OwnedHandle {
  HANDLE handle;
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // Others may read it, or rename a new file over it, while it is open here.
  const OwnedHandle file{::CreateFileW(extendedPath(widen(path)).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr)};
  BY_HANDLE_FILE_INFORMATION info{};
  if (file.handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(file.handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::nullopt;
  }
  std::string text(limit + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.handle, text.data() + got, static_cast<DWORD>(text.size() - got), &n,
                    nullptr)) {
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

namespace {

// Removes the files `name.*.tmp` in `dir` (as replaceFile makes them) that have not changed for a
// minute: a launcher ended between making one and renaming it left it behind.
void removeStaleReplacements(const std::wstring& target) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((target + L".*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME nowTime{};
  ::GetSystemTimeAsFileTime(&nowTime);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  constexpr unsigned long long kMinute = 60ULL * 10'000'000ULL;  // in 100 ns ticks
  const size_t cut = target.find_last_of(L"\\/");
  const std::wstring folder =
      cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
  do {
    const bool plainFile =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const unsigned long long written = ticks(found.ftLastWriteTime);
    if (plainFile && ticks(nowTime) >= written && ticks(nowTime) - written >= kMinute) {
      ::DeleteFileW((folder + found.cFileName).c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

bool replaceFile(const std::string& dir, const std::string& name, std::string_view contents) {
  const std::wstring wideDir = extendedPath(widen(dir));
  if (!::CreateDirectoryW(wideDir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    const size_t cut = wideDir.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return false;
    ::CreateDirectoryW(wideDir.substr(0, cut).c_str(), nullptr);
    if (!::CreateDirectoryW(wideDir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  const std::wstring target = extendedPath(widen(joinPath(dir, name)));
  removeStaleReplacements(target);
  static std::atomic<unsigned> counter{0};
  std::wstring temp;
  OwnedHandle file{INVALID_HANDLE_VALUE};
  // A new file under a new name: CREATE_NEW fails rather than open one that is there.
  for (int attempt = 0; attempt < 16 && file.handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter++) + L".tmp";
    file.handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file.handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole = ::WriteFile(file.handle, contents.data(), static_cast<DWORD>(contents.size()),
                                 &written, nullptr) &&
                     written == contents.size() && ::FlushFileBuffers(file.handle);
  ::CloseHandle(std::exchange(file.handle, INVALID_HANDLE_VALUE));
  // Another launcher renaming its own file into place, or a reader without delete sharing, can
  // hold the name for a moment.
  for (int attempt = 0; whole && attempt < 20; ++attempt) {
    if (::MoveFileExW(temp.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    ::Sleep(10);
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

namespace detail {

bool removeAllBut(const std::string& dir, const char* keep) {
  const std::wstring target = extendedPath(widen(dir));
  const std::wstring keepName = widen(keep);
  removeContents(target, keepName.c_str());
  return holdsOnly(target, keepName.c_str());
}

bool removeMarkedDirectory(const std::string& dir, Marker marker) {
  const std::wstring target = extendedPath(widen(dir));
  const std::wstring markerPath = target + L"\\" + widen(kProfileMarkerName);
  // A sweep's claim allows deletion: deleted while still held, no other launcher can open the
  // marker in between. The owner's own marker allows none while open: it goes once closed.
  ::DeleteFileW(markerPath.c_str());
  closeMarker(marker);
  ::DeleteFileW(markerPath.c_str());
  if (::RemoveDirectoryW(target.c_str()) || !exists(target)) return true;
  HANDLE again = ::CreateFileW(markerPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (again != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(again, kProfileMarkerText, static_cast<DWORD>(std::strlen(kProfileMarkerText)),
                &written, nullptr);
    ::CloseHandle(again);
  }
  return false;
}

void closeMarker(Marker marker) {
  if (marker) ::CloseHandle(marker);
}

}  // namespace detail

namespace {

// A new, uniquely named profile in `base` (ending with a separator), marked; none when the folder
// takes no new directory or no marker.
std::optional<std::pair<std::wstring, HANDLE>> makeMarkedProfile(const std::wstring& base) {
  // Unpredictability is not needed here, only a name that is new: a collision is retried.
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  std::mt19937_64 random(static_cast<std::uint64_t>(counter.QuadPart) ^
                         (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32));
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = "ondrel-";
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 15]);
    const std::wstring path = base + widen(name);
    if (!::CreateDirectoryW(path.c_str(), nullptr)) {
      if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
      continue;
    }
    // Held open for writing and shared for reading only: another launcher cannot open it the
    // way its sweep does until this process has ended. Not inheritable, so the browser never
    // holds it.
    const std::wstring markerPath = path + L"\\" + widen(kProfileMarkerName);
    HANDLE marker = ::CreateFileW(markerPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) {
      const DWORD length = static_cast<DWORD>(std::strlen(kProfileMarkerText));
      DWORD written = 0;
      if (::WriteFile(marker, kProfileMarkerText, length, &written, nullptr) && written == length) {
        return std::make_pair(path, marker);
      }
      ::CloseHandle(marker);
      ::DeleteFileW(markerPath.c_str());
    }
    // Without its marker a profile could never be swept, and a folder that cannot take the
    // marker (a full disk) cannot take a browser profile either: the next place.
    ::RemoveDirectoryW(path.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProfileDir> ProfileDir::create(const std::string& baseDir) {
  const std::vector<std::string> parents =
      baseDir.empty() ? profileParents() : std::vector<std::string>{baseDir};
  for (const std::string& parent : parents) {
    if (parent.empty()) continue;
    if (auto made = makeMarkedProfile(withSeparator(widen(parent)))) {
      return ProfileDir(narrow(made->first), made->second);
    }
  }
  return std::nullopt;
}

int removeLeftoverProfiles(const std::string& baseDir, std::size_t entryLimit) {
  const std::wstring base = baseDir.empty() ? tempBase() : withSeparator(widen(baseDir));
  if (base.empty()) return 0;
  WIN32_FIND_DATAW found{};
  // Only names that start so are listed, so a temporary folder full of other files does not
  // count against the limit.
  HANDLE search = ::FindFirstFileExW((base + L"ondrel-*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  // Entry by entry as the folder is read, never a list of them: a bounded time and no memory.
  std::size_t read = 0;
  do {
    const std::wstring name = found.cFileName;
    // Real directories only, never a junction or link to one.
    const DWORD attrs = found.dwFileAttributes;
    if (name.rfind(L"ondrel-", 0) != 0 || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::wstring profile = base + name;
    // Fails with a sharing violation while the owner holds its marker open for writing, and
    // while another launcher's sweep holds it: shared for deletion only, the open claims the
    // profile, so two launchers starting together never undo each other's removal.
    HANDLE marker = ::CreateFileW((profile + L"\\" + widen(kProfileMarkerName)).c_str(),
                                  GENERIC_READ | DELETE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (marker == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool stale =
        ::GetFileInformationByHandle(marker, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        holdsMarkerText(marker);
    const std::string path = narrow(profile);
    if (stale && detail::removeAllBut(path, kProfileMarkerName)) {
      removed += detail::removeMarkedDirectory(path, marker);
    } else {
      ::CloseHandle(marker);
    }
  } while (++read < entryLimit && ::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

void sweepLeftoverProfilesInBackground() {
  try {
    std::thread([] {
      // Only when nothing else wants the processor: never before the browser or the server.
      ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE);
      for (const std::string& parent : profileParents()) removeLeftoverProfiles(parent);
    }).detach();
  } catch (...) {
    // No thread: the profiles wait for a later start.
  }
}

// The hidden window's messages, handed to the watch that made it.
class EndWatchWindow {
 public:
  // Ends everything, then replies, and only then lets the launcher end its process, so that
  // whoever sent the message gets the reply.
  static void answer(EndWatch& watch) {
    watch.endRequested();
    ::ReplyMessage(0);
    watch.answered();
  }

  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* watch = reinterpret_cast<EndWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_QUERYENDSESSION:
        // The session may end; the work is done once it does.
        return TRUE;
      case WM_ENDSESSION:
        // The reply lets the system end the process, so everything is cleaned up before that.
        if (wParam && watch) answer(*watch);
        return 0;
      case WM_CLOSE:
        // Asked to close (for example by taskkill without /f): the same as a termination signal.
        if (watch) answer(*watch);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }
};

EndWatch::EndWatch() {
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (...) {
    // Without the window the session's end simply ends the program, as before.
  }
}

EndWatch::~EndWatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
  if (!watcher_.joinable()) return;
  changed_.wait(lock, [this] { return ready_; });
  if (window_) ::PostThreadMessageW(watcherThreadId_, WM_QUIT, 0, 0);
  lock.unlock();
  watcher_.join();
}

void EndWatch::watch() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = EndWatchWindow::proc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  ::RegisterClassExW(&windowClass);
  // Top-level, so the session's end reaches it, and never shown.
  HWND window = ::CreateWindowExW(0, kWindowClass, L"Ondrel", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    watcherThreadId_ = ::GetCurrentThreadId();
    ready_ = true;
    changed_.notify_all();
  }
  if (!window) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  ::DestroyWindow(window);
}

void EndWatch::serve(PageServer& server) { server.start(); }

// The URL handler is not this program's child to reap: its handle is closed at once.
void EndWatch::reapEveryChild() {}

bool EndWatch::requested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

bool EndWatch::sleepUnlessEnded(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return requested_; });
}

void EndWatch::waitFor(Process& process) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingFor_ = &process;
    changed_.notify_all();
  }
  process.waitUntilEnded();
  // Released under the lock, so the watcher never signals a process number that was given away.
  std::lock_guard<std::mutex> lock(mutex_);
  process.release();
  waitingFor_ = nullptr;
  changed_.notify_all();
}

void EndWatch::finished() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
  // The request is answered before this returns (on Windows, the end of the session is let go
  // on only then), however soon the process ends afterwards.
  changed_.wait_for(lock, std::chrono::milliseconds(kGraceMs), [this] { return !answering_; });
}

void EndWatch::endRequested() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  requested_ = true;
  answering_ = true;
  changed_.notify_all();
  Process* asked = nullptr;
  Clock::time_point forceAt;
  while (!finished_) {
    if (waitingFor_ && waitingFor_ != asked) {
      asked = waitingFor_;
      asked->askToEnd();
      forceAt = Clock::now() + std::chrono::milliseconds(kGraceMs);
    }
    if (asked && waitingFor_ == asked) {
      if (Clock::now() >= forceAt) {
        asked->forceEnd();
        // Once is enough: the system ends it; now only wait for the launcher to finish.
        forceAt = Clock::time_point::max();
      }
      if (forceAt != Clock::time_point::max()) {
        changed_.wait_until(lock, forceAt);
        continue;
      }
    }
    changed_.wait(lock);
  }
}

void EndWatch::answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = false;
  changed_.notify_all();
}

}  // namespace ondrel
