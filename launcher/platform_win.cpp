// Platform layer for Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>
#include <utility>

#include "platform.h"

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

HANDLE spawn(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring commandLine = quoteProgram(program);
  for (const std::wstring& a : args) commandLine += L" " + quoteArgument(a);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No application name: a bare program name is then looked up on the search path.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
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

void removeContents(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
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

}  // namespace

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

void Process::wait() {
  if (handle_) ::WaitForSingleObject(handle_, INFINITE);
}

std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args) {
  if (program.empty()) return std::nullopt;
  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (const std::string& a : args) wargs.push_back(widen(a));
  HANDLE process = spawn(widen(program), wargs);
  if (!process) return std::nullopt;
  return Process(process);
}

void openDefault(const std::string& url) {
  HANDLE process = spawn(L"rundll32", {L"url.dll,FileProtocolHandler", widen(url)});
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

std::optional<TempDir> TempDir::create(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  // Unpredictability is not needed here, only a name that is new: a collision is retried.
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  std::mt19937_64 random(static_cast<std::uint64_t>(counter.QuadPart) ^
                         (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32));
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = prefix;
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 15]);
    // GetTempPathW ends with a backslash.
    const std::wstring path = std::wstring(base, n) + widen(name);
    if (::CreateDirectoryW(path.c_str(), nullptr)) return TempDir(narrow(path));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ondrel
