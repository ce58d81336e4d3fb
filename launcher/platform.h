// Thin platform layer: environment, files, clock, processes, the default browser, the browser
// profile, and requests from outside to end. All text crossing this layer is UTF-8. Nothing here
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace ondrel {

// Windows: DLLs that load from now on come from the system directory only, never from the
// program's folder or the current folder. Elsewhere nothing to do.
void restrictLibrarySearch();

// The variable's value, or empty text when it is unset or empty.
std::string getEnv(const char* name);

// True when the path's status can be read and it is not a directory.
bool isNonDirectory(const std::string& path);

// Wall-clock time as nanoseconds since the Unix epoch.
std::int64_t nowNs();

void sleepMs(int milliseconds);

// A started child process. Owns its handle; destruction neither waits nor kills.
class Process {
 public:
#ifdef _WIN32
  explicit Process(void* handle) : handle_(handle) {}
#else
  explicit Process(int pid) : pid_(pid) {}
#endif
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

#ifndef _WIN32
  // True once the process has ended (or can no longer be waited for); does not block, and keeps
  // hold of it as waitUntilEnded does.
  bool hasEnded();
#endif
  // Blocks until the process has ended, but keeps hold of it (POSIX: not yet reaped), so that
  // askToEnd and forceEnd can never reach another process that took its number.
  void waitUntilEnded();
  // Lets go of an ended process (POSIX: reaps it).
  void release();
  // Asks the process to end: SIGTERM; on Windows WM_CLOSE to its top-level windows.
  void askToEnd();
  // Ends it at once: SIGKILL; on Windows TerminateProcess.
  void forceEnd();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Starts `program` with exactly `args` after it. A bare program name is looked up on the
// executable search path (on Windows only there: never in the program's own folder or the current
// folder). Empty when the process could not be started.
std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args);

// Linux: makes the processes that a child leaves behind when it ends (a browser's helpers)
// children of this process, so that they can be waited for. Elsewhere nothing.
void adoptOrphans();

// Waits up to `milliseconds` for the child processes still running (adopted ones too) to end,
// and reaps them. Returns at once when there are none.
void awaitChildren(int milliseconds);

// Hands the URL to the system's URL handler, which opens it in the default browser.
// Does not wait; a failure to start the handler is ignored.
void openDefault(const std::string& url);

// Removes a directory and everything in it, never following a link out of it.
// True when nothing is left at the path.
bool removeTree(const std::string& path);

// The system's temporary directory.
std::string tempDirectory();

// The file inside each profile that says which launcher owns it, and its exact text. The owner
// holds it open (POSIX: with an exclusive lock) for as long as it lives.
inline constexpr const char* kProfileMarkerName = "ondrel.lock";
inline constexpr const char* kProfileMarkerText =
    "This browser profile belongs to a running Ondrel launcher.\n";

// The browser profile: a new, uniquely named directory "ondrel-..." in `base` (the system's
// temporary directory when empty), marked as this process's own while it exists, and removed
// with everything in it when this object goes away. Removal is retried for about two seconds,
// since browsers can hold files for a moment after their main process has ended; whatever is
// still held after that keeps its marker, so that a later launcher can remove it.
class ProfileDir {
 public:
  static std::optional<ProfileDir> create(const std::string& base = std::string());

  ProfileDir(ProfileDir&& other) noexcept;
  ProfileDir& operator=(ProfileDir&& other) noexcept;
  ProfileDir(const ProfileDir&) = delete;
  ProfileDir& operator=(const ProfileDir&) = delete;
  ~ProfileDir();

  const std::string& path() const { return path_; }

 private:
#ifdef _WIN32
  using Marker = void*;
#else
  using Marker = int;
#endif
  ProfileDir(std::string path, Marker marker) : path_(std::move(path)), marker_(marker) {}
  void release();
  void closeMarker();
  std::string path_;
  Marker marker_;
};

// Removes the profiles in `base` (the system's temporary directory when empty) that earlier
// launchers left behind: directories named "ondrel-..." holding a marker with the exact text
// whose owner no longer runs. Leaves alone everything else, among it directories without the
// marker, links, other users' directories and profiles whose launcher still runs. Returns how
// many it removed.
int removeLeftoverProfiles(const std::string& base = std::string());

class PageServer;

// Requests from outside to end the program early: SIGTERM, SIGINT or SIGHUP on POSIX (those not
// ignored at start), the end of the user's session (log-off, shutdown) on Windows, seen by a
// hidden top-level window. When asked, the process being waited for in waitFor is asked to end
// and, after a grace period, ended by force. Without the means to watch (no pipe, thread or
// window) the program simply runs as if never asked.
//
// The watch is also where the launcher waits, so it serves the page meanwhile. On POSIX the
// waiting thread itself serves (the signals and the child's end wake it through a pipe), which
// spares the program the start and the end of two threads; on Windows the server runs on a
// thread of its own.
class EndWatch {
 public:
  // The grace a browser gets between being asked to end and being ended by force.
  static constexpr int kGraceMs = 2000;
  // The class name of the Windows window that receives the session's end.
  static constexpr const wchar_t* kWindowClass = L"OndrelEndWatch";

  EndWatch();
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // From now on the page is served, for as long as the server and this watch both exist: on
  // POSIX while this thread waits in sleepUnlessEnded or waitFor (from a thread of the server's
  // own where the watch has no pipe), on Windows from the server's thread.
  void serve(PageServer& server);
  bool requested();
  // Sleeps for `milliseconds`; true at once when an end is (or was already) requested.
  bool sleepUnlessEnded(int milliseconds);
  // Waits for the process to end, ending it as described above when an end is requested first.
  void waitFor(Process& process);
  // Says that clean-up is done. On Windows the session's end waits for this before it lets the
  // system end the process. Returns once a request being handled has been answered.
  void finished();

 private:
#ifdef _WIN32
  // Run by the watching thread when an end is requested; returns once finished() was called.
  void endRequested();
  // Then, once the request has been answered (on Windows: the message replied to).
  void answered();
  void watch();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool finished_ = false;
  // While the watching thread handles a request.
  bool answering_ = false;
  Process* waitingFor_ = nullptr;
  std::thread watcher_;
  friend class EndWatchWindow;
  bool ready_ = false;
  void* window_ = nullptr;
  unsigned long watcherThreadId_ = 0;
#else
  // Reads what the signal handlers wrote to the pipe; an end signal among it is a request.
  void takeWakes();
  // Until something is written to the pipe or `timeoutMs` (-1: no limit) has passed, serving
  // meanwhile if asked to.
  void waitForWake(int timeoutMs);

  bool requested_ = false;
  PageServer* server_ = nullptr;
  int wake_[2] = {-1, -1};
#endif
};

}  // namespace ondrel
