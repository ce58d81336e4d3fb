// Thin platform layer: environment, files, clock, processes, the default browser, the browser
// profile, and requests from outside to end. All text crossing this layer is UTF-8. Nothing here
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <signal.h>
#endif

namespace ondrel {

// Windows: DLLs that load from now on come from the system directory only, never from the
// program's folder or the current folder. Elsewhere nothing to do.
void restrictLibrarySearch();

// POSIX: lets the program open as many descriptors as the system allows it (the soft limit raised
// to the hard one), so that the page server can hold its connections and still have descriptors
// to spare; programs started later get the limit back that this one was started with. Nothing on
// Windows, where sockets have no such limit.
void raiseDescriptorLimit();

// The variable's value, or empty text when it is unset or empty.
std::string getEnv(const char* name);

// True when the path's status can be read and it is not a directory.
bool isNonDirectory(const std::string& path);

// Monotonic time in nanoseconds from an arbitrary start. It never steps when the system's clock is
// set, so every time limit measured with it holds.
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

class ProfileDir;

// Starts `program` with exactly `args` after it. A bare program name is looked up on the
// executable search path (on Windows only there: never in the program's own folder or the current
// folder). Empty when the process could not be started.
// POSIX: the child starts with the caller's signal mask from before any EndSignalsHeld, and on
// Linux it is sent SIGTERM should this process end before it, even by SIGKILL, so a browser never
// outlives its launcher unnoticed. With `profile`, the child holds that profile's marker open (and
// so its lock) for as long as it runs: a launcher killed outright leaves a profile that no sweep
// takes while its browser still uses it.
std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const ProfileDir* profile = nullptr);

// POSIX: while one exists, SIGTERM, SIGINT and SIGHUP wait instead of ending the program; those
// that came meanwhile arrive once it goes. Held from before the profile is made until the EndWatch
// is in place, so that no stop signal can end the program half-way through its start, leaving a
// browser or a profile behind. Nothing on Windows.
class EndSignalsHeld {
 public:
  EndSignalsHeld();
  ~EndSignalsHeld();
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

 private:
#ifndef _WIN32
  bool held_ = false;
  sigset_t before_{};
#endif
};

// Linux: makes the processes that a child leaves behind when it ends (a browser's helpers)
// children of this process, so that they can be waited for. Elsewhere nothing.
void adoptOrphans();

// Waits up to `milliseconds` for the child processes still running (adopted ones too) to end,
// and reaps them. Returns at once when there are none.
void awaitChildren(int milliseconds);

// Hands the URL to the system's URL handler, which opens it in the default browser.
// Does not wait (POSIX: the handler is reaped by an EndWatch told to reap every child); a failure
// to start the handler is ignored.
void openDefault(const std::string& url);

// Removes a directory and everything in it, never following a link out of it.
// True when nothing is left at the path.
bool removeTree(const std::string& path);

// The system's temporary directory.
std::string tempDirectory();

// POSIX: the real path of `dir` when a profile made in it stays the user's own: the folder and
// every folder above it owned by this user or root, and none writable by anyone else unless it is
// sticky (where only an entry's owner may rename or remove it). Empty otherwise: another user
// could put a folder of their own in the profile's place. Windows: `dir` unchanged (each user's
// temporary and local folders are private to them).
std::string safeProfileParent(const std::string& dir);

// The folders a profile may be made in, in the order they are tried, each safe as above (and
// each only once). Linux: $XDG_RUNTIME_DIR when it is the user's own (private to them, unlike the
// shared temporary folder), the temporary folder, then the user's cache folder ($XDG_CACHE_HOME
// or ~/.cache; ~/Library/Caches on macOS). Windows: the temporary folder, then %LOCALAPPDATA%.
std::vector<std::string> profileParents();

// The folder for Ondrel's own settings in the user's configuration folder, which need not exist
// yet: $XDG_CONFIG_HOME/ondrel (an absolute one) or ~/.config/ondrel on Linux, ~/Library/
// Application Support/Ondrel on macOS, %APPDATA%\Ondrel on Windows. Empty when the environment
// names no such place.
std::string configDirectory();

// `name` inside `dir`, with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The whole file, when it is a regular file (a link in its place is not followed) of at most
// `limit` bytes; otherwise none.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Replaces the file `name` in `dir` by one holding `contents`, made (with `dir` and its parent when
// they are missing) for this user alone. The text goes to a new, uniquely named file in `dir`,
// which is then renamed over the old one: a reader sees the old file or the new one, never a
// part of either. True when the new file is in place. Such new files of `name` that a program
// ended before renaming, and that have not changed for a minute, are removed first.
bool replaceFile(const std::string& dir, const std::string& name, std::string_view contents);

// The file inside each profile that says which launcher owns it, and its exact text. The owner
// holds it open (POSIX: with an exclusive lock) for as long as it lives.
inline constexpr const char* kProfileMarkerName = "ondrel.lock";
inline constexpr const char* kProfileMarkerText =
    "This browser profile belongs to a running Ondrel launcher.\n";

// The browser profile: a new, uniquely named directory "ondrel-..." in `base` (when empty, in the
// first of profileParents() where one can be made), marked as this process's own while it
// exists, and removed with everything in it when this object goes away. Empty when none could be
// made with its marker, or `base` is not safe. Removal is retried for about two seconds, since
// browsers can hold files for a moment after their main process has ended; whatever is still held
// after that keeps its marker, so that a later launcher can remove it.
class ProfileDir {
 public:
  static std::optional<ProfileDir> create(const std::string& base = std::string());

  ProfileDir(ProfileDir&& other) noexcept;
  ProfileDir& operator=(ProfileDir&& other) noexcept;
  ProfileDir(const ProfileDir&) = delete;
  ProfileDir& operator=(const ProfileDir&) = delete;
  ~ProfileDir();

  const std::string& path() const { return path_; }

#ifdef _WIN32
  using Marker = void*;
#else
  using Marker = int;
#endif
  // The open marker (POSIX: its descriptor), for a child that is to hold it too.
  Marker marker() const { return marker_; }

 private:
  ProfileDir(std::string path, Marker marker) : path_(std::move(path)), marker_(marker) {}
  void release();
  void closeMarker();
  std::string path_;
  Marker marker_;
};

// How many entries of a folder one sweep reads at most, whatever else is in it, so that entries
// planted by another user cost a start a bounded amount of time and no memory.
inline constexpr std::size_t kSweepEntryLimit = 4096;

// Removes the profiles in `base` (the system's temporary directory when empty) that earlier
// launchers left behind: directories named "ondrel-..." holding a marker with the exact text
// whose owner no longer runs (nor the browser it started, which holds the marker too; POSIX: nor
// a browser named by the profile's "SingletonLock"). Leaves alone everything else, among it
// directories without the marker, links, other users' directories and profiles whose launcher
// still runs. Reads the folder as it goes, no further than its first `entryLimit` entries ("." and
// ".." count). Returns how many it removed.
int removeLeftoverProfiles(const std::string& base = std::string(),
                           std::size_t entryLimit = kSweepEntryLimit);

// Sweeps each of profileParents() as above on a thread of its own at the lowest priority, so that
// neither the browser's start nor the first reply waits for it. The thread is never waited for.
void sweepLeftoverProfilesInBackground();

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
  // POSIX: from now on every child that ends is reaped at once while this thread waits, the
  // children of the URL handler that come to this process among them. Only for when no Process
  // is waited for (browser-tab mode). Nothing on Windows.
  void reapEveryChild();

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
  bool reapEveryChild_ = false;
  PageServer* server_ = nullptr;
  int wake_[2] = {-1, -1};
#endif
};

}  // namespace ondrel
