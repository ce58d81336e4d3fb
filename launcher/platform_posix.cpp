// Platform layer for Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform.h"
#include "platform_detail.h"
#include "server.h"

extern char** environ;

namespace ondrel {

void restrictLibrarySearch() {}

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

Process::~Process() = default;

namespace {

// True once the child has ended, waiting for that when `block`; it stays unreaped. A child that
// cannot be waited for (reaped by the system while its end was ignored) counts as ended.
bool childEnded(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

}  // namespace

void Process::waitUntilEnded() {
  if (pid_ > 0) childEnded(pid_, true);
}

bool Process::hasEnded() { return pid_ <= 0 || childEnded(pid_, false); }

void Process::release() {
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Process::askToEnd() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void Process::forceEnd() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

namespace {

// A child's output would only be noise: the launcher has no console of its own to speak on.
pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool writeAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// True when the open file holds exactly the marker's text.
bool holdsMarkerText(int fd) {
  const size_t expected = std::strlen(kProfileMarkerText);
  std::string text(expected + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == expected && text.compare(0, expected, kProfileMarkerText) == 0;
}

}  // namespace

std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args) {
  if (program.empty()) return std::nullopt;
  const pid_t pid = spawnQuiet(program, args);
  if (pid <= 0) return std::nullopt;
  return Process(pid);
}

void adoptOrphans() {
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

void awaitChildren(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno != EINTR) return;  // no children left
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (pid == 0) sleepMs(10);
  }
}

void openDefault(const std::string& url) {
#ifdef __APPLE__
  const char* handler = "open";
#else
  const char* handler = "xdg-open";
#endif
  const pid_t pid = spawnQuiet(handler, {url});
  if (pid <= 0) return;
  // Nobody waits for the handler, but it must not linger as a zombie: reap it on the side.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {

// Deeper than any browser profile goes; each level holds one descriptor while it is emptied.
constexpr int kMaxDepth = 64;

std::string joined(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool removeEntryAt(int dirFd, const char* name, int depth);

// Removes everything in the directory open as `fd` but the entry named `keep` (nothing kept when
// null), and closes `fd`. True when nothing else is left.
bool removeChildrenAt(int fd, const char* keep, int depth) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // Names first, then removal: a directory changed while it is read may skip entries.
  std::vector<std::string> names;
  bool clean = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      clean = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (keep && name == keep)) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) clean = removeEntryAt(fd, name.c_str(), depth) && clean;
  ::closedir(dir);
  return clean;
}

// Removes the entry `name` of the directory open as `dirFd` (AT_FDCWD: a path), with everything
// in it when it is a directory. A link is removed itself, never followed, even one that takes a
// directory's place while this runs. True when the entry is gone.
bool removeEntryAt(int dirFd, const char* name, int depth) {
  if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
  // A directory: EISDIR on Linux, EPERM where POSIX leaves it at that.
  if ((errno != EISDIR && errno != EPERM) || depth > kMaxDepth) return false;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  removeChildrenAt(fd, nullptr, depth + 1);
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool removeTree(const std::string& path) {
  removeEntryAt(AT_FDCWD, path.c_str(), 0);
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string tempDirectory() {
  // Where programs look for it, in their usual order; an entry that is no directory is passed.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    struct stat st {};
    return ::stat(value, &st) == 0 && S_ISDIR(st.st_mode) ? std::string(value) : "/tmp";
  }
  return "/tmp";
}

namespace detail {

bool removeAllBut(const std::string& dir, const char* keep) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  return removeChildrenAt(fd, keep, 1);
}

bool removeMarkedDirectory(const std::string& dir, Marker marker) {
  closeMarker(marker);
  const std::string markerPath = joined(dir, kProfileMarkerName);
  ::unlink(markerPath.c_str());
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
  const int fd =
      ::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    writeAll(fd, kProfileMarkerText);
    ::close(fd);
  }
  return false;
}

void closeMarker(Marker marker) {
  if (marker >= 0) ::close(marker);
}

}  // namespace detail

std::optional<ProfileDir> ProfileDir::create(const std::string& base) {
  std::string templ = joined(base.empty() ? tempDirectory() : base, "ondrel-XXXXXX");
  // mkdtemp creates the directory with mode 0700 and a name no one else holds.
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
  const std::string marker = joined(templ, kProfileMarkerName);
  // Not inherited by the browser, or the lock would outlive the launcher.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Locked before the text is written: whoever reads the whole text finds it locked while this
  // process lives. Without a marker the profile still works; it is only never swept.
  if (fd >= 0 && (::flock(fd, LOCK_EX) != 0 || !writeAll(fd, kProfileMarkerText))) {
    ::close(fd);
    ::unlink(marker.c_str());
    fd = -1;
  }
  return ProfileDir(std::move(templ), fd);
}

int removeLeftoverProfiles(const std::string& base) {
  const std::string dir = base.empty() ? tempDirectory() : base;
  std::vector<std::string> candidates;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::string_view(entry->d_name).rfind("ondrel-", 0) == 0) {
        candidates.push_back(joined(dir, entry->d_name));
      }
    }
    ::closedir(listing);
  }
  const uid_t me = ::geteuid();
  int removed = 0;
  for (const std::string& profile : candidates) {
    // A real directory of this user's, not a link to one.
    struct stat st {};
    if (::lstat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    const int fd = ::open(joined(profile, kProfileMarkerName).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // The lock is free only when its launcher has ended; the text says the directory is ours.
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && holdsMarkerText(fd);
    if (stale && detail::removeAllBut(profile, kProfileMarkerName)) {
      removed += detail::removeMarkedDirectory(profile, fd);
    } else {
      ::close(fd);
    }
  }
  return removed;
}

namespace {

// The signals that end the program, and the child's end, which wakes the waiting thread.
constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
constexpr size_t kSignalCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];
struct sigaction previousAction[kSignalCount];
bool handled[kSignalCount] = {};
// Where the handler reports a signal; the waiting thread reads it.
std::atomic<int> wakePipe{-1};

extern "C" void onWatchedSignal(int signal) {
  const int savedErrno = errno;
  const int fd = wakePipe.load();
  const char byte = static_cast<char>(signal);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = savedErrno;
}

void restoreSignals() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (handled[i]) ::sigaction(kWatchedSignals[i], &previousAction[i], nullptr);
    handled[i] = false;
  }
  wakePipe.store(-1);
}

bool makeNonBlockingCloseOnExec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Whole milliseconds from now until `when`, rounded up; zero or less once it has come.
long long millisecondsUntil(std::chrono::steady_clock::time_point when) {
  return std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now())
      .count();
}

}  // namespace

EndWatch::EndWatch() {
  // Neither end blocks: a handler never waits, and the waiting thread reads until it is empty.
  if (::pipe(wake_) != 0) return;
  if (!makeNonBlockingCloseOnExec(wake_[0]) || !makeNonBlockingCloseOnExec(wake_[1])) {
    for (int& fd : wake_) ::close(std::exchange(fd, -1));
    return;
  }
  wakePipe.store(wake_[1]);
  for (size_t i = 0; i < kSignalCount; ++i) {
    const int signal = kWatchedSignals[i];
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    // An ending signal ignored at start (nohup, a background job) stays ignored. The child's end
    // is always watched: ignored, it would take the browser's exit status with it.
    if (signal != SIGCHLD && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onWatchedSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | (signal == SIGCHLD ? SA_NOCLDSTOP : 0);
    handled[i] = ::sigaction(signal, &action, &previousAction[i]) == 0;
  }
}

EndWatch::~EndWatch() {
  restoreSignals();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void EndWatch::serve(PageServer& server) {
  if (wake_[0] >= 0) {
    server_ = &server;
  } else {
    // Nothing could wake this thread from serving: the server runs on its own.
    server.start();
  }
}

void EndWatch::takeWakes() {
  if (wake_[0] < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(wake_[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] != SIGCHLD) requested_ = true;
    }
  }
}

void EndWatch::waitForWake(int timeoutMs) {
  if (server_) {
    server_->serveUntilReadable(wake_[0], timeoutMs);
  } else if (wake_[0] >= 0) {
    pollfd ready{wake_[0], POLLIN, 0};
    (void)::poll(&ready, 1, timeoutMs);
  } else if (timeoutMs >= 0) {
    sleepMs(timeoutMs);
  }
  takeWakes();
}

bool EndWatch::requested() {
  takeWakes();
  return requested_;
}

bool EndWatch::sleepUnlessEnded(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
  takeWakes();
  while (!requested_) {
    const long long left = millisecondsUntil(until);
    if (left <= 0) return false;
    waitForWake(static_cast<int>(left));
  }
  return true;
}

void EndWatch::waitFor(Process& process) {
  using Clock = std::chrono::steady_clock;
  if (wake_[0] < 0) {
    // No pipe: nothing can interrupt the wait.
    process.waitUntilEnded();
    process.release();
    return;
  }
  bool asked = false;
  // When the browser is ended by force; max() while that is not (or no longer) due.
  Clock::time_point forceAt = Clock::time_point::max();
  takeWakes();
  while (!process.hasEnded()) {
    if (requested_ && !asked) {
      asked = true;
      process.askToEnd();
      forceAt = Clock::now() + std::chrono::milliseconds(kGraceMs);
    }
    int timeoutMs = -1;
    if (forceAt != Clock::time_point::max()) {
      const long long left = millisecondsUntil(forceAt);
      if (left <= 0) {
        // Once is enough: the system ends it; its end wakes this thread.
        process.forceEnd();
        forceAt = Clock::time_point::max();
      } else {
        timeoutMs = static_cast<int>(left);
      }
    }
    waitForWake(timeoutMs);
  }
  process.release();
}

void EndWatch::finished() {
  // Every request was handled on this thread as it came: nothing is left to answer.
}

}  // namespace ondrel
