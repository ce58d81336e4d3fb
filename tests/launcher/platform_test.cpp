// The browser profile, the sweep of profiles left behind, and ending on a signal, in-process with
// real directories, locks, signals, child processes and sockets.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "profiles-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// True while some open file holds the lock on `path`.
bool isLocked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

TEST(ProfileDir, IsPrivateMarkedAsOwnedWhileItLivesAndRemovedWithEverythingInIt) {
  Scratch scratch;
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
  Scratch scratch;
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
  Scratch scratch;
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
  Scratch scratch;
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
  Scratch scratch;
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
  Scratch scratch;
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
  Scratch scratch;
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

// Started before the watch, as the launcher starts the browser. The wait lasts exactly as long as
// the process, whether the child's end was ignored when the program started, and whether the
// waiting thread serves the page meanwhile.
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
    std::optional<ondrel::Process> process = ondrel::startProcess("sleep", {"0.4"});
    ASSERT_TRUE(process);
    std::string served;
    {
      ondrel::EndWatch watch;
      if (c.serving) watch.serve(*server);
      // A client while the wait goes on; it gives up after a second when nobody serves.
      std::thread client([&] { served = fetchOnce(server->port(), std::chrono::seconds(1)); });
      const auto start = Clock::now();
      watch.waitFor(*process);
      EXPECT_GE(secondsSince(start), 0.3);
      EXPECT_LT(secondsSince(start), 3.0);
      EXPECT_FALSE(watch.requested());
      client.join();
    }
    EXPECT_EQ(served.find("the page") != std::string::npos, c.serving) << served;
    ::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace
