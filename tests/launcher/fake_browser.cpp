// A stand-in for a Chromium-based browser, for the launcher's process tests and benchmarks.
// It records how it was started, fetches the page from its --app= address like a browser would,
// and lives until told to go. Builds for Linux and, with mingw-w64, for Windows.
//
// Environment:
//   FAKE_BROWSER_DIR         where the records go (required)
//   FAKE_BROWSER_MODE        exit:  record and end at once
//                            fetch: record, fetch the page, end
//                            fetch-first: fetch the page, then record, end (for timing: the
//                                   records' file writes do not delay the request)
//                            wait:  record, fetch the page, end once a file "stop" appears in
//                                   FAKE_BROWSER_DIR (the default)
//   FAKE_BROWSER_TIMEOUT_MS  how long to wait for the reply, and how long "wait" waits for the
//                            stop file before giving up with status 3 (default 60000)
//   FAKE_BROWSER_EXIT        the exit status to end with otherwise (default 0; 4 when the fetch
//                            failed)
//   FAKE_BROWSER_LINK        POSIX: links to this path are left inside the profile on the way out
//   FAKE_BROWSER_IGNORE_TERM POSIX: when set, SIGTERM is ignored (a browser that will not end
//                            when asked)
//   FAKE_BROWSER_HOLD_MS     on the way out, start a helper (this program again) that goes on
//                            using the profile for this long, as a browser's helper process
//                            can: on Windows it holds a file in it open, undeletable; on POSIX it
//                            keeps writing new files into it, making it again when it is gone. It
//                            records helper-held.txt when it has begun (the browser ends only after
//                            that) and helper-done.txt when it is done
//
// Records, each written whole under a temporary name and then renamed, so a reader never sees
// half a file:
//   started.txt    wall-clock nanoseconds since the epoch when its main function began
//   pid.txt        its process id
//   argv0.txt      the program name it was started by
//   args.txt       the arguments, each followed by a NUL byte
//   profile.txt    "dir mode=700" (POSIX) or "dir" when --user-data-dir named an existing
//                  directory at start, "missing" otherwise
//   fds.txt        POSIX: the open descriptors at start, "N TARGET" a line
//   firstbyte.txt  wall-clock nanoseconds since the epoch when the reply's first byte arrived
//   status.txt     the reply's status code
//   page.html      the reply's body; written last, so its presence means the fetch is over
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

fs::path recordDir;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string envText(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? narrow(v) : std::string();
}

fs::path envPath(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? fs::path(std::wstring(v)) : fs::path();
}
#define ENV(name) L##name
#else
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path envPath(const char* name) { return fs::path(envText(name)); }
#define ENV(name) name
#endif

void record(const std::string& name, const std::string& bytes) {
  const fs::path tmp = recordDir / (name + ".part");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::error_code ec;
  fs::rename(tmp, recordDir / name, ec);
}

std::string profileState(const std::string& profile) {
  if (profile.empty()) return "missing";
#ifdef _WIN32
  std::error_code ec;
  return fs::is_directory(fs::u8path(profile), ec) ? "dir" : "missing";
#else
  struct stat st {};
  if (::stat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "missing";
  char mode[32];
  std::snprintf(mode, sizeof mode, "dir mode=%o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
#endif
}

#ifndef _WIN32
std::string openDescriptors() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    // The directory listing itself holds one descriptor open.
    if (!linkError && target.string().rfind("/proc/", 0) == 0) continue;
    lines.push_back(entry.path().filename().string() + " " + target.string());
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}
#endif

// Fetches http://HOST:PORT/PATH with a plain socket; records the status, the body and when the
// first byte came back.
bool fetchPage(const std::string& url, int timeoutMs) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  const size_t hostEnd = url.find('/', scheme.size());
  const std::string hostPort = url.substr(scheme.size(), hostEnd - scheme.size());
  const std::string path = hostEnd == std::string::npos ? "/" : url.substr(hostEnd);
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = hostPort.substr(0, colon);
  const int port = std::atoi(hostPort.c_str() + colon + 1);

#ifdef _WIN32
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
#endif

#ifdef _WIN32
  // A server that never answers must not keep this process forever.
  const DWORD patience = static_cast<DWORD>(timeoutMs);
#else
  const timeval patience{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
#endif
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience),
               sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                              "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
  if (::send(s, request.data(), static_cast<int>(request.size()), 0) !=
      static_cast<int>(request.size())) {
    return false;
  }
  std::string reply;
  std::int64_t firstByte = 0;
  char buf[16384];
  for (;;) {
    const auto n = ::recv(s, buf, static_cast<int>(sizeof buf), 0);
    if (n <= 0) break;
    if (firstByte == 0) firstByte = nowNs();
    reply.append(buf, static_cast<size_t>(n));
  }
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  const size_t headEnd = reply.find("\r\n\r\n");
  if (firstByte == 0 || headEnd == std::string::npos) return false;
  record("firstbyte.txt", std::to_string(firstByte));
  // "HTTP/1.1 200 OK"
  const size_t sp = reply.find(' ');
  record("status.txt", sp == std::string::npos ? std::string() : reply.substr(sp + 1, 3));
  record("page.html", reply.substr(headEnd + 4));
  return true;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

// The helper: a file in the profile, open without sharing deletion, so the profile cannot be
// removed until this process ends.
int holdFile(const std::string& profile, int ms) {
  const std::string path = profile + "\\helper-lock";
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 5;
  record("helper-held.txt", path);
  sleepMs(ms);
  ::CloseHandle(file);
  record("helper-done.txt", "done");
  return 0;
}

bool startSelf(const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return false;
  std::wstring commandLine = L"\"" + std::wstring(self, n) + L"\"";
  for (const std::string& a : args) commandLine += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}
#else
// The helper: new files in the profile, one every few milliseconds, for as long as it runs,
// making the folders they go in (the profile's own too) again when they are gone, as a
// browser's helper processes do.
int holdFile(const std::string& profile, int ms) {
  record("helper-held.txt", profile);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    std::error_code ec;
    fs::create_directories(fs::path(profile) / "Helper", ec);
    std::ofstream(fs::path(profile) / "Helper" / ("file-" + std::to_string(n))) << n;
    sleepMs(3);
  }
  record("helper-done.txt", "done");
  return 0;
}

bool startSelf(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0;
}
#endif

// Starts the helper and returns once it has begun, as a browser's helper would have.
void startHolder(const std::string& profile, int ms) {
  if (!startSelf({"--hold", profile, std::to_string(ms)})) return;
  const fs::path heldRecord = recordDir / "helper-held.txt";
  std::error_code ec;
  for (int i = 0; i < 2000 && !fs::exists(heldRecord, ec); ++i) sleepMs(5);
}

int run(const std::string& argv0, const std::vector<std::string>& args) {
  const std::int64_t started = nowNs();
  recordDir = envPath(ENV("FAKE_BROWSER_DIR"));
  if (recordDir.empty()) return 2;
  if (args.size() == 3 && args[0] == "--hold") return holdFile(args[1], std::atoi(args[2].c_str()));
#ifndef _WIN32
  if (!envText("FAKE_BROWSER_IGNORE_TERM").empty()) ::signal(SIGTERM, SIG_IGN);
#endif
  std::string mode = envText(ENV("FAKE_BROWSER_MODE"));
  if (mode.empty()) mode = "wait";
  const std::string timeoutText = envText(ENV("FAKE_BROWSER_TIMEOUT_MS"));
  const int timeoutMs = timeoutText.empty() ? 60000 : std::atoi(timeoutText.c_str());
  const int exitStatus = std::atoi(envText(ENV("FAKE_BROWSER_EXIT")).c_str());

  std::string app, profile;
  bool hasProfileSwitch = false;
  std::string joined;
  for (const std::string& a : args) {
    joined += a;
    joined.push_back('\0');
    if (a.rfind("--app=", 0) == 0) app = a.substr(6);
    if (a.rfind("--user-data-dir=", 0) == 0) {
      profile = a.substr(16);
      hasProfileSwitch = true;
    }
  }
  int status = exitStatus;
  if (mode == "fetch-first" && !fetchPage(app, timeoutMs)) status = 4;
  record("started.txt", std::to_string(started));
#ifdef _WIN32
  record("pid.txt", std::to_string(::GetCurrentProcessId()));
#else
  record("pid.txt", std::to_string(::getpid()));
#endif
  record("argv0.txt", argv0);
  record("profile.txt", hasProfileSwitch ? profileState(profile) : "missing");
#ifndef _WIN32
  record("fds.txt", openDescriptors());
#endif
  record("args.txt", joined);

  if (mode == "fetch" || mode == "wait") {
    if (!fetchPage(app, timeoutMs)) status = 4;
  }
  if (mode == "wait") {
    const fs::path stop = recordDir / "stop";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::error_code ec;
    while (!fs::exists(stop, ec)) {
      if (std::chrono::steady_clock::now() > deadline) return 3;
      sleepMs(5);
    }
  }

  const int holdMs = std::atoi(envText(ENV("FAKE_BROWSER_HOLD_MS")).c_str());
  if (holdMs > 0 && !profile.empty()) startHolder(profile, holdMs);
#ifndef _WIN32
  // Like a browser that followed a link somewhere else while it ran: the launcher must remove
  // the links, never what they point to.
  const std::string outside = envText("FAKE_BROWSER_LINK");
  if (!outside.empty() && !profile.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(profile) / "Default", ec);
    ::symlink(outside.c_str(), (fs::path(profile) / "outside").c_str());
    ::symlink(outside.c_str(), (fs::path(profile) / "Default" / "outside").c_str());
  }
#endif
  return status;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(narrow(argv[0]), args);
}
#else
int main(int argc, char** argv) {
  return run(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
#endif
