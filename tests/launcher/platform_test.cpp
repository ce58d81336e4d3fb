// The browser profile, the sweep of profiles left behind, and ending on a signal, in-process with
// real directories, locks, signals, child processes and sockets.
#include "platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True while some open file holds the lock on `path`.
bool isLocked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

TEST(ProfileDir, IsPrivateMarkedAsOwnedWhileItLivesAndRemovedWithEverythingInIt) {
  TempFolder scratch("profiles-");
  fs::path path;
  {
    std::optional<ondrel::ProfileDir> profile = ondrel::ProfileDir::create(scratch.root.string());
    ASSERT_TRUE(profile);
    path = profile->path();
    EXPECT_EQ(path.parent_path(), scratch.root);
    EXPECT_EQ(path.filename().string().rfind("ondrel-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const fs::path marker = path / ondrel::kProfileMarkerName;
    EXPECT_EQ(readFile(marker), ondrel::kProfileMarkerText);
    EXPECT_TRUE(isLocked(marker));
    fs::create_directories(path / "Default" / "Cache");
    std::ofstream(path / "Default" / "Cache" / "data") << "cached";
    // A second profile is another directory.
    std::optional<ondrel::ProfileDir> other = ondrel::ProfileDir::create(scratch.root.string());
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), profile->path());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_empty(scratch.root));
}

TEST(ProfileDir, CreationFailsOnlyWhenTheDirectoryCannotBeMade) {
  EXPECT_FALSE(ondrel::ProfileDir::create("/nonexistent/place"));
}

// What a browser leaves in a profile, removed to the last entry, and never anything a link in it
// points to. A link given as the tree is removed itself.
TEST(RemoveTree, RemovesEverythingInsideButFollowsNoLink) {
  TempFolder scratch("profiles-");
  const fs::path outside = scratch.root / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "sub" / "keep") << "keep";
  const fs::path tree = scratch.root / "tree";
  fs::path deep = tree;
  for (int level = 0; level < 20; ++level) {
    deep /= "level" + std::to_string(level);
    fs::create_directories(deep);
    std::ofstream(deep / "file") << level;
  }
  fs::create_directory_symlink(outside, tree / "to-directory");
  fs::create_symlink(outside / "sub" / "keep", deep / "to-file");
  fs::create_symlink(scratch.root / "missing", tree / "dangling");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  fs::create_directories(tree / "empty");

  const fs::path link = scratch.root / "link-to-outside";
  fs::create_directory_symlink(outside, link);
  EXPECT_TRUE(ondrel::removeTree(link.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  EXPECT_TRUE(ondrel::removeTree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(readFile(outside / "sub" / "keep"), "keep");
  EXPECT_TRUE(ondrel::removeTree((scratch.root / "never-was").string()));
}

// The first of TMPDIR, TMP, TEMP and TEMPDIR that is set, when it is a directory; else /tmp.
TEST(TempDirectory, FollowsTheUsualVariablesAndFallsBackToTmp) {
  TempFolder scratch("profiles-");
  const std::string dir = scratch.root.string();
  const std::string file = (scratch.root / "file").string();
  std::ofstream(file) << "x";
  struct Case {
    const char *tmpdir, *tmp, *temp;
    std::string expected;
  };
  const Case cases[] = {
      {dir.c_str(), "/", "/", dir},        {nullptr, dir.c_str(), "/", dir},
      {"", nullptr, dir.c_str(), dir},     {file.c_str(), dir.c_str(), nullptr, "/tmp"},
      {nullptr, nullptr, nullptr, "/tmp"},
  };
  const char* const names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    const char* values[] = {c.tmpdir, c.tmp, c.temp, nullptr};
    for (int i = 0; i < 4; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(ondrel::tempDirectory(), c.expected)
        << (c.tmpdir ? c.tmpdir : "-") << " " << (c.tmp ? c.tmp : "-");
  }
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

// A directory as an earlier launcher that has ended leaves it: the marker with its text, no lock.
fs::path leftover(const fs::path& base, const std::string& name,
                  const std::string& text = ondrel::kProfileMarkerText) {
  const fs::path dir = base / name;
  fs::create_directories(dir / "Default");
  std::ofstream(dir / "Default" / "Preferences") << "{}";
  std::ofstream(dir / ondrel::kProfileMarkerName) << text;
  return dir;
}

TEST(LeftoverProfiles, OnlyOursWhoseLauncherHasEndedAreRemoved) {
  TempFolder scratch("profiles-");
  const fs::path base = scratch.root / "tmp";
  fs::create_directories(base);
  const fs::path outside = scratch.root / "outside";

  const fs::path stale = leftover(base, "ondrel-stale1");
  const fs::path stale2 = leftover(base, "ondrel-stale2");
  std::optional<ondrel::ProfileDir> running = ondrel::ProfileDir::create(base.string());
  ASSERT_TRUE(running);
  std::ofstream(fs::path(running->path()) / "in-use") << "x";

  std::vector<fs::path> kept;
  // Not ours: no marker, another text, an empty marker, a marker that is not a plain file.
  kept.push_back(base / "ondrel-notours");
  fs::create_directories(kept.back());
  std::ofstream(kept.back() / "keep") << "keep";
  kept.push_back(leftover(base, "ondrel-othertext", "Something else.\n"));
  kept.push_back(leftover(base, "ondrel-emptymarker", ""));
  kept.push_back(leftover(base, "ondrel-longer", std::string(ondrel::kProfileMarkerText) + "x"));
  kept.push_back(base / "ondrel-markerdir");
  fs::create_directories(kept.back() / ondrel::kProfileMarkerName);
  kept.push_back(base / "ondrel-markerlink");
  fs::create_directories(kept.back());
  const fs::path realMarker = leftover(outside, "markerholder") / ondrel::kProfileMarkerName;
  fs::create_symlink(realMarker, kept.back() / ondrel::kProfileMarkerName);
  // Not a directory of ours: a link to one that looks stale, a plain file, another name.
  const fs::path linkTarget = leftover(outside, "ondrel-linked");
  kept.push_back(base / "ondrel-link");
  fs::create_directory_symlink(linkTarget, kept.back());
  kept.push_back(base / "ondrel-file");
  std::ofstream(kept.back()) << "file";
  kept.push_back(leftover(base, "notondrel-x"));
  kept.push_back(running->path());

  EXPECT_EQ(ondrel::removeLeftoverProfiles(base.string()), 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale2)));
  for (const fs::path& p : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_EQ(readFile(base / "ondrel-notours" / "keep"), "keep");
  EXPECT_TRUE(fs::exists(fs::path(running->path()) / "in-use"));
  EXPECT_EQ(readFile(fs::path(running->path()) / ondrel::kProfileMarkerName),
            ondrel::kProfileMarkerText);
  EXPECT_TRUE(fs::exists(linkTarget / "Default" / "Preferences"));
  EXPECT_TRUE(fs::exists(realMarker));

  // Once its launcher has ended (and could not remove it), the running one's goes too.
  const fs::path runningPath = running->path();
  EXPECT_EQ(ondrel::removeLeftoverProfiles(base.string()), 0);
  running.reset();
  EXPECT_FALSE(fs::exists(runningPath));
}

TEST(LeftoverProfiles, AProfileWhoseOwnerHoldsTheLockIsLeftAloneWhateverItHolds) {
  // Another launcher, as seen from here: the marker locked through an open file of its own.
  TempFolder scratch("profiles-");
  const fs::path dir = leftover(scratch.root, "ondrel-other");
  const int fd = ::open((dir / ondrel::kProfileMarkerName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(ondrel::removeLeftoverProfiles(scratch.root.string()), 0);
  EXPECT_TRUE(fs::exists(dir / "Default" / "Preferences"));
  ::close(fd);
  EXPECT_EQ(ondrel::removeLeftoverProfiles(scratch.root.string()), 1);
  EXPECT_FALSE(fs::exists(dir));
}

// What a GET of "/" at the loopback port brings back within `patience`: the raw reply, or what
// came of it before the time ran out. (The tests' HTTP client waits for ever, which a wait that
// serves nothing must not.)
std::string fetchOnce(std::uint16_t port, std::chrono::seconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  const std::string request = testhttp::request(port, "GET", "/", "", true);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, n);
  }
  ::close(fd);
  return reply;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(EndWatch, EachEndingSignalIsARequestToEnd) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ondrel::EndWatch watch;
    EXPECT_FALSE(watch.requested());
    const auto start = Clock::now();
    EXPECT_FALSE(watch.sleepUnlessEnded(50));
    EXPECT_GE(secondsSince(start), 0.05);
    ASSERT_EQ(::raise(signal), 0);
    const auto raised = Clock::now();
    EXPECT_TRUE(watch.sleepUnlessEnded(10000));
    EXPECT_LT(secondsSince(raised), 1.0);
    EXPECT_TRUE(watch.requested());
    watch.finished();
  }
  // Each watch put back the handler it found.
  struct sigaction action {};
  ::sigaction(SIGTERM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST(EndWatch, ASignalIgnoredAtStartStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  {
    ondrel::EndWatch watch;
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_FALSE(watch.sleepUnlessEnded(100));
  }
  struct sigaction action {};
  ::sigaction(SIGHUP, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

TEST(EndWatch, TheProcessWaitedForIsAskedToEndThenEndedByForceAfterTheGrace) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    double atLeast, atMost;
  };
  const double grace = ondrel::EndWatch::kGraceMs / 1000.0;
  TempFolder scratch("profiles-");
  const std::string ready = (scratch.root / "ready").string();
  // Each says when it is ready, so the request cannot come before it has set itself up.
  const Case cases[] = {
      {"ends when asked", {"sh", "-c", ": > " + ready + "; exec sleep 30"}, 0.0, 1.0},
      {"ignores the request",
       {"sh", "-c", "trap '' TERM; : > " + ready + "; exec sleep 30"},
       grace,
       grace + 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ready);
    ondrel::EndWatch watch;
    std::optional<ondrel::Process> process =
        ondrel::startProcess(c.command[0], {c.command.begin() + 1, c.command.end()});
    ASSERT_TRUE(process);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(ready) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(fs::exists(ready));
    // The request may come before the wait begins, as here, or during it.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(watch.sleepUnlessEnded(10000));
    const auto start = Clock::now();
    watch.waitFor(*process);
    const double took = secondsSince(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    watch.finished();
  }
}

// A started program gets the standard descriptors on /dev/null, the caller's signal mask and the
// signals ignored at start (not the handlers, nor the mask the start itself blocks with); one that
// cannot be run gives no process and leaves no child behind.
TEST(StartProcess, TheChildStartsCleanAndWhatCannotRunLeavesNothing) {
  TempFolder scratch("profiles-");
  ::signal(SIGHUP, SIG_IGN);
  sigset_t usr1;
  sigset_t before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const fs::path status = scratch.root / "status";
  {
    ondrel::EndWatch watch;  // its handlers are installed while the programs start
    // A shell that writes down its number and becomes sleep, whose descriptors are read here; the
    // shell clears its signal mask as it starts, so the mask is read from cp, which leaves it
    // alone.
    const fs::path pid = scratch.root / "pid";
    std::optional<ondrel::Process> sleeper =
        ondrel::startProcess("sh", {"-c", "echo $$ > '" + pid.string() + "'; exec sleep 30"});
    ASSERT_TRUE(sleeper);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (readFile(pid).find('\n') == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string fds = "/proc/" + readFile(pid).substr(0, readFile(pid).find('\n')) + "/fd/";
    for (const char* fd : {"0", "1", "2"}) {
      EXPECT_EQ(fs::read_symlink(fds + fd).string(), "/dev/null") << "descriptor " << fd;
    }
    sleeper->forceEnd();
    watch.waitFor(*sleeper);
    std::optional<ondrel::Process> copy =
        ondrel::startProcess("cp", {"/proc/self/status", status.string()});
    ASSERT_TRUE(copy);
    watch.waitFor(*copy);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGHUP, SIG_DFL);
  const auto field = [&](const std::string& name) -> unsigned long long {
    std::istringstream lines(readFile(status));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + ":", 0) == 0)
        return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << name << " in " << readFile(status);
    return 0;
  };
  EXPECT_EQ(field("SigBlk"), 1ull << (SIGUSR1 - 1));
  EXPECT_TRUE(field("SigIgn") & (1ull << (SIGHUP - 1)));

  const fs::path plain = scratch.root / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::string cannotRun[] = {plain.string(), scratch.root.string(),
                                   (scratch.root / "missing").string(),
                                   "ondrel-no-such-program-on-path"};
  for (const std::string& program : cannotRun) {
    SCOPED_TRACE(program);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    EXPECT_FALSE(ondrel::startProcess(program, {"x"}));
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
  }
}

// A child that runs until the test tells it to end: it reads a line from a named pipe, which the
// test holds open for writing from the start, so neither side waits to open it and a line written
// before the child reads is not lost.
class ChildToldToEnd {
 public:
  explicit ChildToldToEnd(const fs::path& dir) : pipe_(dir / "end") {
    if (::mkfifo(pipe_.c_str(), 0600) != 0) std::abort();
    writer_ = ::open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
    if (writer_ < 0) std::abort();
  }
  ~ChildToldToEnd() {
    tell();
    ::close(writer_);
  }
  ChildToldToEnd(const ChildToldToEnd&) = delete;
  ChildToldToEnd& operator=(const ChildToldToEnd&) = delete;

  std::optional<ondrel::Process> start() {
    return ondrel::startProcess("sh", {"-c", "read line < '" + pipe_.string() + "'"});
  }
  void tell() {
    if (!told_.exchange(true)) (void)!::write(writer_, "\n", 1);
  }

 private:
  fs::path pipe_;
  int writer_ = -1;
  std::atomic<bool> told_{false};
};

// Started before the watch, as the launcher starts the browser. The wait lasts exactly as long as
// the process, whether the child's end was ignored when the program started, and whether the
// waiting thread serves the page meanwhile. The child ends only when told, so however slowly this
// thread comes to the wait, the process is still there when it does.
TEST(EndWatch, WithoutARequestTheWaitLastsAsLongAsTheProcess) {
  struct Case {
    const char* name;
    bool childEndIgnored, serving;
  };
  const Case cases[] = {{"plain", false, false},
                        {"child's end ignored at start", true, false},
                        {"serving", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.childEndIgnored) ::signal(SIGCHLD, SIG_IGN);
    ondrel::PageState state;
    state.pageDocument = "the page";
    std::unique_ptr<ondrel::PageServer> server = ondrel::PageServer::open(state);
    ASSERT_TRUE(server);
    TempFolder scratch("profiles-");
    ChildToldToEnd child(scratch.root);
    std::optional<ondrel::Process> process = child.start();
    ASSERT_TRUE(process);
    std::string served;
    {
      ondrel::EndWatch watch;
      if (c.serving) watch.serve(*server);
      // A client while the wait goes on: served from the wait (however late this thread comes
      // to it), or, when nobody serves, given up on after a second. Only then is the child told
      // to end, so the wait has had that long to end too early.
      std::atomic<bool> waitOver{false};
      bool overBeforeTold = true;
      Clock::time_point told;
      std::thread client([&] {
        served = fetchOnce(server->port(), std::chrono::seconds(c.serving ? 60 : 1));
        overBeforeTold = waitOver.load();
        told = Clock::now();
        child.tell();
      });
      watch.waitFor(*process);
      const auto over = Clock::now();
      waitOver.store(true);
      client.join();
      EXPECT_FALSE(overBeforeTold);
      EXPECT_GE(over, told);
      // The child's end wakes the wait; what this allows is room for a busy machine.
      EXPECT_LT(std::chrono::duration<double>(over - told).count(), 3.0);
      EXPECT_FALSE(watch.requested());
    }
    EXPECT_EQ(served.find("the page") != std::string::npos, c.serving) << served;
    ::signal(SIGCHLD, SIG_DFL);
  }
}

// The heartbeat's time and the watchdog's clock are the monotonic clock, which setting the
// system's clock does not step: a ping's time lies between two readings of CLOCK_MONOTONIC taken
// around it (the wall clock's figures are decades away from these).
TEST(Clock, TheHeartbeatIsStampedWithTheMonotonicClock) {
  const auto monotonicNs = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t before = monotonicNs();
  const std::int64_t now = ondrel::nowNs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, monotonicNs());

  ondrel::PageState state;
  state.pageDocument = "the page";
  std::unique_ptr<ondrel::PageServer> server = ondrel::PageServer::open(state);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  const std::int64_t beforePing = monotonicNs();
  const auto reply = testhttp::fetch(server->port(), "GET", "/ping");
  const std::int64_t afterPing = monotonicNs();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_GE(state.lastPing.load(), beforePing);
  EXPECT_LE(state.lastPing.load(), afterPing);
}

// Sets environment variables for the life of the object and puts back what was there.
class EnvironmentFor {
 public:
  explicit EnvironmentFor(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~EnvironmentFor() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path folderWithMode(const fs::path& path, mode_t mode, uid_t owner = ::geteuid()) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  if (owner != ::geteuid()) {
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  return path;
}

// A profile is made only where no other user can put a folder of theirs in its place: not in a
// folder others may write without the sticky bit, nor below one, nor in another user's folder.
TEST(ProfileDir, IsMadeOnlyWhereNoOtherUserCanReplaceIt) {
  TempFolder scratch("profiles-");
  // Another user (the tests may run as root, who owns the rest): their folders are refused.
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
  struct Case {
    const char* name;
    fs::path dir;
    bool safe;
  };
  const fs::path shared = folderWithMode(scratch.root / "shared", 0777);
  const Case cases[] = {
      {"private", folderWithMode(scratch.root / "private", 0700), true},
      {"readable by all", folderWithMode(scratch.root / "readable", 0755), true},
      {"sticky, writable by all", folderWithMode(scratch.root / "sticky", 01777), true},
      {"sticky, writable by the group", folderWithMode(scratch.root / "groupsticky", 01770), true},
      {"writable by all", shared, false},
      {"writable by the group", folderWithMode(scratch.root / "group", 0770), false},
      {"own folder below one writable by all", folderWithMode(shared / "mine", 0700), false},
      {"another user's", folderWithMode(scratch.root / "theirs", 0755, other),
       other == ::geteuid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ondrel::safeProfileParent(c.dir.string()), c.safe ? c.dir.string() : "");
    std::optional<ondrel::ProfileDir> profile = ondrel::ProfileDir::create(c.dir.string());
    EXPECT_EQ(profile.has_value(), c.safe);
    if (profile) {
      EXPECT_EQ(fs::path(profile->path()).parent_path(), c.dir);
    } else {
      EXPECT_TRUE(fs::is_empty(c.dir) || c.dir == shared);
    }
  }
  // Through a link the profile is made at the real path, which is what was checked.
  const fs::path link = scratch.root / "link";
  fs::create_directory_symlink(scratch.root / "private", link);
  EXPECT_EQ(ondrel::safeProfileParent(link.string()), (scratch.root / "private").string());
  std::optional<ondrel::ProfileDir> profile = ondrel::ProfileDir::create(link.string());
  ASSERT_TRUE(profile);
  EXPECT_EQ(fs::path(profile->path()).parent_path(), scratch.root / "private");
}

// $XDG_RUNTIME_DIR first when it is the user's own and private, then the temporary folder, then
// the cache folder; a folder that is not safe is passed, and with none left there is no profile
// (the launcher then opens the page in the default browser).
TEST(ProfileDir, ParentsArePrivateRuntimeThenTemporaryThenCacheFolder) {
  TempFolder scratch("profiles-");
  const fs::path runtime = folderWithMode(scratch.root / "runtime", 0700);
  const fs::path openRuntime = folderWithMode(scratch.root / "open-runtime", 0755);
  const fs::path tmp = folderWithMode(scratch.root / "tmp", 0755);
  const fs::path unsafeTmp = folderWithMode(scratch.root / "unsafe-tmp", 0777);
  const fs::path cache = folderWithMode(scratch.root / "cache", 0700);
  const fs::path home = folderWithMode(scratch.root / "home", 0755);
  folderWithMode(home / ".cache", 0700);
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Vars vars;
    std::vector<std::string> parents;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {"all three",
       {{"XDG_RUNTIME_DIR", runtime.string()},
        {"TMPDIR", tmp.string()},
        {"XDG_CACHE_HOME", cache.string()}},
       {runtime.string(), tmp.string(), cache.string()}},
      {"runtime folder others may read, cache under HOME",
       {{"XDG_RUNTIME_DIR", openRuntime.string()},
        {"TMPDIR", tmp.string()},
        {"XDG_CACHE_HOME", unset},
        {"HOME", home.string()}},
       {tmp.string(), (home / ".cache").string()}},
      {"relative runtime and cache folders",
       {{"XDG_RUNTIME_DIR", "runtime"},
        {"TMPDIR", tmp.string()},
        {"XDG_CACHE_HOME", "cache"},
        {"HOME", unset}},
       {tmp.string()}},
      {"temporary folder others may write",
       {{"XDG_RUNTIME_DIR", unset},
        {"TMPDIR", unsafeTmp.string()},
        {"XDG_CACHE_HOME", cache.string()}},
       {cache.string()}},
      {"the same folder twice",
       {{"XDG_RUNTIME_DIR", runtime.string()},
        {"TMPDIR", runtime.string()},
        {"XDG_CACHE_HOME", runtime.string()}},
       {runtime.string()}},
      {"no safe folder at all",
       {{"XDG_RUNTIME_DIR", unset},
        {"TMPDIR", unsafeTmp.string()},
        {"XDG_CACHE_HOME", (unsafeTmp / "missing").string()}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars = c.vars;
    for (const char* name : {"TMP", "TEMP", "TEMPDIR"}) vars.emplace_back(name, unset);
    EnvironmentFor env(vars);
    EXPECT_EQ(ondrel::profileParents(), c.parents);
    std::optional<ondrel::ProfileDir> profile = ondrel::ProfileDir::create();
    ASSERT_EQ(profile.has_value(), !c.parents.empty());
    if (profile) {
      EXPECT_EQ(fs::path(profile->path()).parent_path().string(), c.parents.front());
    }
  }
  EXPECT_TRUE(fs::is_empty(unsafeTmp));
}

// The browser is given the profile's marker and holds it (and its lock) as long as it runs; any
// other program started is not.
TEST(StartProcess, TheBrowserHoldsItsProfilesMarker) {
  TempFolder scratch("profiles-");
  std::optional<ondrel::ProfileDir> profile = ondrel::ProfileDir::create(scratch.root.string());
  ASSERT_TRUE(profile);
  const fs::path marker = fs::path(profile->path()) / ondrel::kProfileMarkerName;
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given the profile" : "not given it");
    const fs::path pid = scratch.root / (given ? "pid-given" : "pid-other");
    std::optional<ondrel::Process> child =
        ondrel::startProcess("sh",
                             {"-c", "echo $$ > '" + pid.string() + ".part'; mv '" + pid.string() +
                                        ".part' '" + pid.string() + "'; exec sleep 30"},
                             given ? &*profile : nullptr);
    ASSERT_TRUE(child);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string number = readFile(pid).substr(0, readFile(pid).find('\n'));
    ASSERT_FALSE(number.empty());
    int holding = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + number + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == marker) ++holding;
    }
    EXPECT_EQ(holding, given ? 1 : 0);
    child->forceEnd();
    child->waitUntilEnded();
    child->release();
  }
}

// Chromium's own lock, a link "SingletonLock" to "HOST-PID" in the profile, keeps a profile whose
// marker is free from the sweep while that browser may run.
TEST(LeftoverProfiles, AProfileChromiumStillUsesIsLeftAlone) {
  TempFolder scratch("profiles-");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // A shell that writes down its number, then sleeps, or ends at once.
  const auto started = [&](const std::string& name, const std::string& then) {
    const fs::path file = scratch.root / name;
    std::optional<ondrel::Process> p = ondrel::startProcess(
        "sh", {"-c", "echo $$ > '" + file.string() + ".part'; mv '" + file.string() + ".part' '" +
                         file.string() + "'; " + then});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(file) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::make_pair(std::move(p), readFile(file).substr(0, readFile(file).find('\n')));
  };
  auto [running, runningPid] = started("running", "exec sleep 30");
  ASSERT_TRUE(running);
  // A number that no longer runs: a process that has ended and been reaped.
  auto [ended, endedPid] = started("ended", "exit 0");
  ASSERT_TRUE(ended);
  ended->waitUntilEnded();
  ended->release();
  ASSERT_FALSE(runningPid.empty());
  ASSERT_FALSE(endedPid.empty());
  struct Case {
    const char* name;
    std::string lock;
    bool kept;
  };
  const Case cases[] = {
      {"running here", std::string(host) + "-" + runningPid, true},
      {"on another host", "ondrel-other-host.example-1", true},
      {"ended here", std::string(host) + "-" + endedPid, false},
      {"no number", std::string(host) + "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = leftover(scratch.root, "ondrel-chromium");
    fs::create_symlink(c.lock, dir / "SingletonLock");
    EXPECT_EQ(ondrel::removeLeftoverProfiles(scratch.root.string()), c.kept ? 0 : 1);
    EXPECT_EQ(fs::exists(dir / "Default" / "Preferences"), c.kept);
    fs::remove_all(dir);
  }
  running->forceEnd();
  running->waitUntilEnded();
  running->release();
}

// However many entries others put in the folder, one sweep reads only the first entries of it,
// and removes the stale profiles among them.
TEST(LeftoverProfiles, OneSweepReadsNoFurtherThanItsLimit) {
  TempFolder scratch("profiles-");
  for (int i = 0; i < 3000; ++i) {
    fs::create_symlink("/nonexistent", scratch.root / ("ondrel-planted" + std::to_string(i)));
  }
  for (int i = 0; i < 40; ++i) leftover(scratch.root, "ondrel-stale" + std::to_string(i));
  // The order the folder is read in, which does not change while nothing is added.
  std::vector<std::string> order;
  DIR* listing = ::opendir(scratch.root.c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) order.emplace_back(entry->d_name);
  ::closedir(listing);
  const auto staleAmong = [&](size_t from, size_t to) {
    int n = 0;
    for (size_t i = from; i < std::min(to, order.size()); ++i) {
      n += order[i].rfind("ondrel-stale", 0) == 0;
    }
    return n;
  };
  const size_t limit = 1500;
  const int expected = staleAmong(0, limit);
  EXPECT_EQ(ondrel::removeLeftoverProfiles(scratch.root.string(), limit), expected);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].rfind("ondrel-stale", 0) != 0) continue;
    EXPECT_EQ(fs::exists(scratch.root / order[i]), i >= limit) << order[i] << " at " << i;
  }
  // The default limit reaches all of them here.
  EXPECT_EQ(ondrel::removeLeftoverProfiles(scratch.root.string()), 40 - expected);
}

}  // namespace
