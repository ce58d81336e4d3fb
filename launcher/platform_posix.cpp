// Platform layer for Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

namespace {

// The descriptor limit this program was started with, when raiseDescriptorLimit changed it.
// The program itself waits with epoll, kqueue and poll, never select(), so descriptors numbered
// above FD_SETSIZE do it no harm; a child, which may use select(), starts with the limit back.
rlimit startingDescriptorLimit{};
bool descriptorLimitRaised = false;

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard one says.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (wanted <= limit.rlim_cur) return;
  const rlimit raised{wanted, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  startingDescriptorLimit = limit;
  descriptorLimitRaised = true;
}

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

// The caller's signal mask from before an EndSignalsHeld, which a started program gets instead of
// the one that holds the ending signals back.
sigset_t maskBeforeHold;
bool holding = false;

std::string joined(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The files a program name stands for, in the order they are tried: the name itself when it
// holds a slash, otherwise the name in each folder of PATH (an empty entry: the current folder).
std::vector<std::string> programFiles(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = getEnv("PATH");
  if (path.empty()) path = "/bin:/usr/bin";
  std::vector<std::string> files;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    files.push_back(dir.empty() ? program : joined(dir, program.c_str()));
    if (end == path.size()) return files;
    start = end + 1;
  }
}

// What a child needs between its start and the program it becomes.
struct ChildStart {
  std::vector<const char*> files;
  std::vector<char*> argv;
  sigset_t mask;
  // A descriptor the program keeps (-1: none); every other one of this process's is closed on exec.
  int keepOpen = -1;
  bool endWithParent = false;
  pid_t parent = -1;
  // Why the child could not become the program: written here where it shares this process's
  // memory, otherwise to this pipe, closed on exec.
  int error = 0;
  int errorPipe = -1;
};

// Runs in the child, which on Linux shares this process's memory until it has become the program
// (the parent waits meanwhile), so only system calls here: nothing that allocates or locks.
int becomeProgram(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  // The parent's handlers would run here, in its memory, until the program replaces them.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      ::sigaction(signal, &action, nullptr);
    }
  }
  int error = 0;
#ifdef __linux__
  // Should the launcher end first, however it ends, the program is asked to end too. A parent
  // already gone before this took effect is noticed here.
  if (start.endWithParent &&
      (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != start.parent)) {
    error = ESRCH;
  }
#endif
  // The program's output would only be noise: the launcher has no console of its own.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) error = errno;
  if (null > 2) ::close(null);
  if (start.keepOpen >= 0 && ::fcntl(start.keepOpen, F_SETFD, 0) != 0) error = errno;
  ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  if (descriptorLimitRaised) ::setrlimit(RLIMIT_NOFILE, &startingDescriptorLimit);
  if (error == 0) {
    // As a search of PATH does: a file that is missing or may not be run is passed; the first
    // other failure ends the search.
    for (const char* file : start.files) {
      ::execve(file, start.argv.data(), environ);
      if (errno == EACCES) error = EACCES;
      if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
        error = errno;
        break;
      }
    }
    if (error == 0) error = ENOENT;
  }
  start.error = error;
  if (start.errorPipe >= 0) (void)!::write(start.errorPipe, &error, sizeof error);
  ::_exit(127);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ONDREL_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ONDREL_SPAWN_BY_FORK 1
#endif
#endif

// Starts the child and returns once it has become the program (its number) or failed (-1).
pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args,
                 int keepOpen = -1, bool endWithParent = false) {
  ChildStart start;
  const std::vector<std::string> files = programFiles(program);
  for (const std::string& f : files) start.files.push_back(f.c_str());
  start.argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) start.argv.push_back(const_cast<char*>(a.c_str()));
  start.argv.push_back(nullptr);
  start.keepOpen = keepOpen;
  start.endWithParent = endWithParent;
  start.parent = ::getpid();
  // No handler may run in the child before it has reset them: every signal waits until then.
  sigset_t all;
  sigset_t current;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &current);
  start.mask = holding ? maskBeforeHold : current;
  pid_t pid = -1;
#if defined(__linux__) && !defined(ONDREL_SPAWN_BY_FORK)
  // As posix_spawn does it: the child borrows this process's memory instead of copying it, and
  // this thread waits until it has become the program or ended. Its own stack, as it runs
  // meanwhile; no descriptor is needed to hear how it went.
  constexpr size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    pid = ::clone(becomeProgram, static_cast<char*>(stack) + kStackBytes,
                  CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    ::munmap(stack, kStackBytes);
  }
  const int error = start.error;
#else
  // Under the sanitizers (whose bookkeeping a child sharing the memory would upset), and where
  // there is no clone, a plain copy, which tells through a pipe how it went.
  int errorPipe[2];
  int error = 0;
  if (::pipe(errorPipe) == 0) {
    ::fcntl(errorPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(errorPipe[1], F_SETFD, FD_CLOEXEC);
    start.errorPipe = errorPipe[1];
    pid = ::fork();
    if (pid == 0) becomeProgram(&start);
    ::close(errorPipe[1]);
    if (pid > 0) {
      while (::read(errorPipe[0], &error, sizeof error) < 0 && errno == EINTR) {
      }
    }
    ::close(errorPipe[0]);
  }
#endif
  ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
  if (pid > 0 && error != 0) {
    // It never became the program: reaped here, so nothing is left behind.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  return pid;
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
                                    const std::vector<std::string>& args,
                                    const ProfileDir* profile) {
  if (program.empty()) return std::nullopt;
  const pid_t pid = spawnQuiet(program, args, profile ? profile->marker() : -1, true);
  if (pid <= 0) return std::nullopt;
  return Process(pid);
}

EndSignalsHeld::EndSignalsHeld() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
  held_ = ::pthread_sigmask(SIG_BLOCK, &ending, &before_) == 0;
  if (held_) {
    maskBeforeHold = before_;
    holding = true;
  }
}

EndSignalsHeld::~EndSignalsHeld() {
  if (!held_) return;
  holding = false;
  // Whatever came meanwhile is delivered now.
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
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
  spawnQuiet(handler, {url});
}

namespace {

// Deeper than any browser profile goes; each level holds one descriptor while it is emptied.
constexpr int kMaxDepth = 64;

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

std::string configDirectory() {
  // Relative paths in these variables are invalid by the XDG rules, and would depend on the
  // folder the program was started in.
  const std::string home = getEnv("HOME");
  const bool homeUsable = !home.empty() && home.front() == '/';
#ifdef __APPLE__
  return homeUsable ? joined(home, "Library/Application Support/Ondrel") : std::string();
#else
  const std::string configHome = getEnv("XDG_CONFIG_HOME");
  if (!configHome.empty() && configHome.front() == '/') return joined(configHome, "ondrel");
  return homeUsable ? joined(home, ".config/ondrel") : std::string();
#endif
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return joined(dir, name.c_str());
}

namespace {

struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// `dir` as a directory, made for this user alone (and its parent too) when it is missing.
bool makePrivateDirectory(const std::string& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
      struct stat st {};
      return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) return false;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // Not blocking: a pipe planted in the file's place would hold the open forever.
  const OwnedFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

namespace {

// Removes the files `name.XXXXXX` in `dir` (as replaceFile makes them) that have not changed for
// a minute: a launcher ended between making one and renaming it left it behind. A file being
// written now is younger, and links and folders are not such files.
void removeStaleReplacements(const std::string& dir, const std::string& name) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const time_t now = ::time(nullptr);
  const std::string prefix = name + ".";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entryName(entry->d_name);
    if (entryName.size() != prefix.size() + 6 || entryName.substr(0, prefix.size()) != prefix) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < 60) {
      continue;
    }
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

bool replaceFile(const std::string& dir, const std::string& name, std::string_view contents) {
  if (!makePrivateDirectory(dir)) return false;
  removeStaleReplacements(dir, name);
  const std::string path = joined(dir, name.c_str());
  // mkostemp makes the file new, with mode 0600, under a name no one else holds.
  std::string temp = path + ".XXXXXX";
  bool written = false;
  {
    const OwnedFd file{::mkostemp(temp.data(), O_CLOEXEC)};
    if (file.fd < 0) return false;
    size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::write(file.fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // On disk before the rename, so that a crash leaves the old file or the whole new one.
    written = done == contents.size() && ::fsync(file.fd) == 0;
  }
  if (written && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

namespace {

// A folder in which only this user (or root) can make, rename or remove an entry of this user's.
bool keepsEntriesOwn(const struct stat& st, uid_t me) {
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return S_ISDIR(st.st_mode) && (st.st_uid == me || st.st_uid == 0) &&
         (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::string safeProfileParent(const std::string& dir) {
  if (dir.empty()) return std::string();
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) return std::string();
  const std::string real(resolved);
  std::free(resolved);
  const uid_t me = ::geteuid();
  // Up to the root: a folder above that another user may write lets them replace all below it.
  std::string folder = real;
  for (;;) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !keepsEntriesOwn(st, me)) return std::string();
    if (folder == "/") return real;
    const size_t slash = folder.find_last_of('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
}

std::vector<std::string> profileParents() {
  std::vector<std::string> candidates;
  const auto absolute = [](const std::string& path) {
    return !path.empty() && path.front() == '/';
  };
#ifdef __linux__
  // The login session's own folder, for this user alone (0700), unlike the shared temporary one.
  const std::string runtime = getEnv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (absolute(runtime) && ::stat(runtime.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    candidates.push_back(runtime);
  }
#endif
  candidates.push_back(tempDirectory());
  const std::string home = getEnv("HOME");
#ifdef __APPLE__
  if (absolute(home)) candidates.push_back(joined(home, "Library/Caches"));
#else
  const std::string cacheHome = getEnv("XDG_CACHE_HOME");
  if (absolute(cacheHome)) {
    candidates.push_back(cacheHome);
  } else if (absolute(home)) {
    candidates.push_back(joined(home, ".cache"));
  }
#endif
  std::vector<std::string> parents;
  for (const std::string& candidate : candidates) {
    std::string parent = safeProfileParent(candidate);
    if (!parent.empty() && std::find(parents.begin(), parents.end(), parent) == parents.end()) {
      parents.push_back(std::move(parent));
    }
  }
  return parents;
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
  const std::vector<std::string> parents =
      base.empty() ? profileParents() : std::vector<std::string>{safeProfileParent(base)};
  for (const std::string& parent : parents) {
    if (parent.empty()) continue;
    std::string templ = joined(parent, "ondrel-XXXXXX");
    // mkdtemp creates the directory with mode 0700 and a name no one else holds.
    if (::mkdtemp(templ.data()) == nullptr) continue;
    const std::string marker = joined(templ, kProfileMarkerName);
    // Closed on exec, but for the browser, which is given it and holds it as long as it runs.
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Locked before the text is written: whoever reads the whole text finds it locked while this
    // process lives.
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && writeAll(fd, kProfileMarkerText)) {
      return ProfileDir(std::move(templ), fd);
    }
    // Without its marker a profile could never be swept, and a folder that cannot take the
    // marker (a full file system) cannot take a browser profile either: the next place.
    if (fd >= 0) ::close(fd);
    ::unlink(marker.c_str());
    ::rmdir(templ.c_str());
  }
  return std::nullopt;
}

namespace {

// True when the profile's "SingletonLock" (a link to "HOST-PID" that Chromium keeps while it uses
// the profile) names a browser that may still run: a process here that exists, or any on another
// host.
bool browserHolds(const std::string& profile) {
  char target[512];
  const ssize_t n = ::readlink(joined(profile, "SingletonLock").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  const std::string_view text(target, static_cast<size_t>(n));
  const size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return false;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host) return true;
  const std::string_view digits = text.substr(dash + 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

int removeLeftoverProfiles(const std::string& base, std::size_t entryLimit) {
  const std::string dir = base.empty() ? tempDirectory() : base;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  const uid_t me = ::geteuid();
  int removed = 0;
  // Entry by entry as the folder is read, never a list of them: a folder that others fill costs a
  // bounded time and no memory.
  for (std::size_t read = 0; read < entryLimit; ++read) {
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    if (std::string_view(entry->d_name).rfind("ondrel-", 0) != 0) continue;
    // Links and files are passed without a look, where the listing tells the kind.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const std::string profile = joined(dir, entry->d_name);
    // A real directory of this user's, not a link to one.
    struct stat st {};
    if (::lstat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    const int fd = ::open(joined(profile, kProfileMarkerName).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // The lock is free only when its launcher and the browser it started have ended; the text
    // says the directory is ours.
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && holdsMarkerText(fd) &&
                       !browserHolds(profile);
    if (stale && detail::removeAllBut(profile, kProfileMarkerName)) {
      removed += detail::removeMarkedDirectory(profile, fd);
    } else {
      ::close(fd);
    }
  }
  ::closedir(listing);
  return removed;
}

void sweepLeftoverProfilesInBackground() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  // Every signal goes to the waiting thread, none to this one: it starts with all of them held.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  pthread_t thread;
  ::pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
#ifdef SCHED_IDLE
        // Only when nothing else wants the processor: never before the browser or the server.
        const sched_param idle{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
#endif
        for (const std::string& parent : profileParents()) removeLeftoverProfiles(parent);
        return nullptr;
      },
      nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::pthread_attr_destroy(&attributes);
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
  bool childEnded = false;
  for (;;) {
    const ssize_t n = ::read(wake_[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == SIGCHLD) {
        childEnded = true;
      } else {
        requested_ = true;
      }
    }
  }
  if (childEnded && reapEveryChild_) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

void EndWatch::reapEveryChild() {
  reapEveryChild_ = true;
  // Those that ended before.
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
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
