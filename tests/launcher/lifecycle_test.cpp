// The whole launcher as a process: started with a controlled environment, watched from outside.
// The browser is the fake one; the system's URL handler is a fake xdg-open that records its
// arguments. Times are measured with the steady clock around the child's start and end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "page_data.h"
#include "platform.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kLauncher = ONDREL_LAUNCHER_PATH;
const std::string kQuickwatch = ONDREL_QUICKWATCH_PATH;
const std::string kFakeBrowser = ONDREL_FAKE_BROWSER_PATH;

// Room for a busy machine above an upper time bound (the test's own wake-ups are late there
// too). Lower bounds get none.
constexpr milliseconds kSlack{1500};

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> splitNul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

size_t countOf(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

template <typename Pred>
bool waitUntil(Pred pred, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A scratch directory per test: tmp/ is the launcher's TMPDIR, bin/ its whole PATH (holding the
// fake xdg-open), rec/ where the fake browser writes.
class Sandbox {
 public:
  Sandbox() {
    std::string templ = (fs::temp_directory_path() / "ondrel-lifecycle-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
    tmp = root / "tmp";
    bin = root / "bin";
    rec = root / "rec";
    for (const fs::path& d : {tmp, bin, rec}) fs::create_directories(d);
    xdgLog = root / "xdg-open.log";
    const fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n{ printf 'call\\0'; printf '%s\\0' \"$@\"; } >> '"
                          << xdgLog.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  ~Sandbox() {
    // A fake browser still waiting (after a failed check) ends with this.
    std::ofstream(rec / "stop");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The environment a test starts the launcher with: nothing inherited.
  std::vector<std::string> env(const std::string& mode = "wait") const {
    return {"PATH=" + bin.string(),      "TMPDIR=" + tmp.string(),
            "HOME=" + root.string(),     "FAKE_BROWSER_DIR=" + rec.string(),
            "FAKE_BROWSER_MODE=" + mode, "FAKE_BROWSER_TIMEOUT_MS=30000"};
  }

  std::vector<fs::path> tmpEntries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }

  // Each call of the fake xdg-open: its arguments.
  std::vector<std::vector<std::string>> xdgCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (const std::string& token : splitNul(readFile(xdgLog).value_or(""))) {
      if (token == "call") {
        calls.emplace_back();
      } else if (!calls.empty()) {
        calls.back().push_back(token);
      }
    }
    return calls;
  }

  std::vector<std::string> browserArgs() const {
    return splitNul(readFile(rec / "args.txt").value_or(""));
  }

  fs::path root, tmp, bin, rec, xdgLog;
};

// The launcher as a child process; killed if a test leaves it running.
class Child {
 public:
  // `openFiles`: the descriptor limit it starts with (0: this process's), `hardOpenFiles` how far
  // it may raise it (0: not at all).
  Child(const std::string& program, const std::vector<std::string>& env, rlim_t openFiles = 0,
        rlim_t hardOpenFiles = 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    started = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (openFiles > 0) {
        const rlimit lim{openFiles, hardOpenFiles != 0 ? hardOpenFiles : openFiles};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      ended = Clock::now();
      status_ = st;
      return false;
    }
    return true;
  }

  bool waitEnd(milliseconds limit) {
    return waitUntil([&] { return !running(); }, limit);
  }

  // The exit status, or -1 when it ended by a signal (or has not ended).
  int exitStatus() const {
    if (!status_ || !WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
  }

  pid_t pid() const { return pid_; }

  Clock::time_point started, ended;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

const std::vector<std::string> kFixedSwitches = {"--no-first-run", "--no-default-browser-check",
                                                 "--window-size=1280,860"};

// Checks the five switches and returns the port from the page address.
std::uint16_t checkFiveSwitches(const std::vector<std::string>& args, const Sandbox& box,
                                fs::path* profile) {
  EXPECT_EQ(args.size(), 5u);
  if (args.size() != 5) return 0;
  std::smatch m;
  const std::regex app(R"(--app=http://127\.0\.0\.1:([0-9]+)/)");
  EXPECT_TRUE(std::regex_match(args[0], m, app)) << args[0];
  const std::string dirSwitch = "--user-data-dir=";
  EXPECT_EQ(args[1].rfind(dirSwitch, 0), 0u) << args[1];
  const fs::path dir = args[1].substr(dirSwitch.size());
  EXPECT_EQ(dir.parent_path(), box.tmp);
  const std::string name = dir.filename().string();
  EXPECT_EQ(name.rfind("ondrel-", 0), 0u) << name;
  EXPECT_GT(name.size(), std::string("ondrel-").size());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), kFixedSwitches);
  if (profile) *profile = dir;
  return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

std::uint16_t portOf(const std::string& url) {
  std::smatch m;
  const std::regex re(R"(http://127\.0\.0\.1:([0-9]+)/)");
  if (!std::regex_match(url, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

const std::string& page() {
  static const std::string p(ondrel::pageDocument());
  return p;
}

// The document as a launcher serves it: with the settings element, here for no saved settings,
// just before its "</head>".
std::string withSettings(std::string doc, const std::string& json = "{}") {
  doc.insert(doc.find("</head>"),
             R"(<script type="application/json" id="settings">)" + json + "</script>");
  return doc;
}

// The sandbox's environment with the fake browser as the browser, in `mode`.
std::vector<std::string> withFakeBrowser(const Sandbox& box, const std::string& mode) {
  std::vector<std::string> env = box.env(mode);
  env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
  return env;
}

// Waits until the fake browser has fetched the page; its process id, or 0.
pid_t awaitBrowser(const fs::path& rec) {
  if (!waitUntil([&] { return fs::exists(rec / "page.html"); }, milliseconds(10000))) return 0;
  return std::stoi(readFile(rec / "pid.txt").value_or("0"));
}

TEST(AppWindow, BrowserGetsFiveSwitchesAndAPrivateProfileAndOutlivesTheWatchdog) {
  Sandbox box;
  auto env = box.env("wait");
  env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
  Child launcher(kQuickwatch, env);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(box.rec / "page.html"); }, milliseconds(10000)));

  EXPECT_EQ(readFile(box.rec / "argv0.txt"), kFakeBrowser);
  fs::path profile;
  const std::uint16_t port = checkFiveSwitches(box.browserArgs(), box, &profile);
  ASSERT_NE(port, 0);

  // The profile exists while the browser runs, private to the user.
  struct stat st {};
  ASSERT_EQ(::lstat(profile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(box.rec / "profile.txt"), "dir mode=700");
  EXPECT_EQ(box.tmpEntries(), std::vector<fs::path>{profile});

  // The browser inherits no socket of the server, and its output goes nowhere. It holds its
  // profile's marker, so the profile's lock lasts as long as the browser.
  const std::string fds = readFile(box.rec / "fds.txt").value_or("");
  const std::regex expectedFds("0 /dev/null\n1 /dev/null\n2 /dev/null\n[0-9]+ (.*)\n");
  std::smatch held;
  ASSERT_TRUE(std::regex_match(fds, held, expectedFds)) << fds;
  EXPECT_EQ(fs::path(held[1].str()), profile / ondrel::kProfileMarkerName);

  // The page as built, without the heartbeat.
  EXPECT_EQ(readFile(box.rec / "status.txt"), "200");
  const std::string served = readFile(box.rec / "page.html").value_or("");
  EXPECT_EQ(served, withSettings(page()));
  EXPECT_EQ(served.find(ondrel::heartbeatElement()), std::string::npos);
  EXPECT_EQ(served.find("/ping"), std::string::npos);

  // A ping is answered here too, and changes nothing.
  auto ping = testhttp::fetch(port, "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);

  // Well past the watchdog's limit with no ping: the browser alone decides.
  std::this_thread::sleep_until(launcher.started + milliseconds(2700));
  EXPECT_TRUE(launcher.running());

  std::ofstream(box.rec / "stop");
  const auto stopped = Clock::now();
  ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_LT(secondsBetween(stopped, launcher.ended), 3.0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_TRUE(box.tmpEntries().empty());
  EXPECT_TRUE(box.xdgCalls().empty());
}

TEST(Settings, WhatThePageSavesIsInThePageAtTheNextStart) {
  Sandbox box;
  const auto env = withFakeBrowser(box, "wait");
  const std::string change = R"({"ondrel-theme":"dark","ondrel-chatter-ms":"150"})";
  {
    Child launcher(kQuickwatch, env);
    ASSERT_NE(awaitBrowser(box.rec), 0);
    const std::uint16_t port = checkFiveSwitches(box.browserArgs(), box, nullptr);
    const auto reply = testhttp::fetch(port, "PUT", "/settings", change);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    std::ofstream(box.rec / "stop");
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  }
  // In the user's configuration folder (HOME is the sandbox), for the user alone.
  const fs::path folder = box.root / ".config" / "ondrel";
  EXPECT_EQ(readFile(folder / "settings.json"),
            "{\n  \"ondrel-theme\": \"dark\",\n  \"ondrel-chatter-ms\": 150\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::remove_all(box.rec);
  fs::create_directories(box.rec);
  Child again(kQuickwatch, env);
  ASSERT_NE(awaitBrowser(box.rec), 0);
  EXPECT_EQ(readFile(box.rec / "page.html"),
            withSettings(page(), R"({"ondrel-theme":"dark","ondrel-chatter-ms":150})"));
  std::ofstream(box.rec / "stop");
  ASSERT_TRUE(again.waitEnd(milliseconds(5000)));
  EXPECT_EQ(again.exitStatus(), 0);
}

TEST(AppWindow, BrowserThatEndsAtOnceEndsTheLauncherAtOnceWhateverItsStatus) {
  // The real watchdog: falling back to a tab would keep the launcher for 20 s, so a few seconds
  // leave room for a busy machine and still tell the two apart.
  for (const char* browserStatus : {"0", "1", "42"}) {
    SCOPED_TRACE(browserStatus);
    Sandbox box;
    auto env = box.env("exit");
    env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
    env.push_back(std::string("FAKE_BROWSER_EXIT=") + browserStatus);
    Child launcher(kLauncher, env);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
    EXPECT_LT(secondsBetween(launcher.started, launcher.ended), 3.0);
    EXPECT_EQ(launcher.exitStatus(), 0);
    checkFiveSwitches(box.browserArgs(), box, nullptr);
    EXPECT_EQ(readFile(box.rec / "profile.txt"), "dir mode=700");
    EXPECT_TRUE(box.tmpEntries().empty());
    EXPECT_TRUE(box.xdgCalls().empty());
  }
}

TEST(AppWindow, LinksLeftInTheProfileAreRemovedButNotWhatTheyPointTo) {
  Sandbox box;
  const fs::path outside = box.root / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "sub" / "inner.txt") << "inner";

  auto env = box.env("exit");
  env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
  env.push_back("FAKE_BROWSER_LINK=" + outside.string());
  Child launcher(kLauncher, env);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
  ASSERT_EQ(box.browserArgs().size(), 5u);
  EXPECT_TRUE(box.tmpEntries().empty());
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
  EXPECT_EQ(readFile(outside / "sub" / "inner.txt"), "inner");
}

TEST(AppWindow, AProfileABrowserHelperGoesOnWritingToIsRemovedOnceTheHelperStops) {
  // The browser ends; a helper of its goes on writing new files into the profile for a while.
  Sandbox box;
  auto env = withFakeBrowser(box, "exit");
  env.push_back("FAKE_BROWSER_HOLD_MS=600");
  Child launcher(kLauncher, env);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(10000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
  ASSERT_TRUE(fs::exists(box.rec / "helper-held.txt"));
  ASSERT_TRUE(
      waitUntil([&] { return fs::exists(box.rec / "helper-done.txt"); }, milliseconds(5000)));
  EXPECT_TRUE(box.tmpEntries().empty());
}

TEST(AppWindow, BareProgramNameIsStartedFromTheSearchPath) {
  Sandbox box;
  fs::create_symlink(kFakeBrowser, box.bin / "fakebrowser");
  auto env = box.env("exit");
  env.push_back("ONDREL_BROWSER=fakebrowser");
  Child launcher(kLauncher, env);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_EQ(readFile(box.rec / "argv0.txt"), "fakebrowser");
  checkFiveSwitches(box.browserArgs(), box, nullptr);
  EXPECT_TRUE(box.tmpEntries().empty());
  EXPECT_TRUE(box.xdgCalls().empty());
}

TEST(AppWindow, AQuotedBrowserPathIsStartedWithoutItsQuotes) {
  // As Explorer's "Copy as path" gives it.
  Sandbox box;
  auto env = box.env("exit");
  env.push_back("ONDREL_BROWSER=\"" + kFakeBrowser + "\"");
  Child launcher(kLauncher, env);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_EQ(readFile(box.rec / "argv0.txt"), kFakeBrowser);
  checkFiveSwitches(box.browserArgs(), box, nullptr);
  EXPECT_TRUE(box.tmpEntries().empty());
  EXPECT_TRUE(box.xdgCalls().empty());
}

// Waits for the one call of the URL handler and returns the port of the address it was given.
std::uint16_t awaitDefaultBrowser(const Sandbox& box, Child& launcher) {
  EXPECT_TRUE(waitUntil([&] { return !box.xdgCalls().empty() || !launcher.running(); },
                        milliseconds(5000)));
  // Give a second call a moment to show up.
  std::this_thread::sleep_for(milliseconds(50));
  const auto calls = box.xdgCalls();
  EXPECT_EQ(calls.size(), 1u);
  if (calls.size() != 1) return 0;
  EXPECT_EQ(calls[0].size(), 1u);
  if (calls[0].size() != 1) return 0;
  const std::uint16_t port = portOf(calls[0][0]);
  EXPECT_NE(port, 0) << calls[0][0];
  return port;
}

void expectHeartbeatPage(std::uint16_t port) {
  auto reply = testhttp::fetch(port, "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, withSettings(ondrel::heartbeatVariant(page())));
  EXPECT_EQ(countOf(reply->body, ondrel::heartbeatElement()), 1u);
  // The script takes the place of the first closing body tag and ends with it.
  EXPECT_EQ(reply->body.find(ondrel::heartbeatElement()), withSettings(page()).find("</body>"));
}

TEST(BrowserTab, BrowserThatCannotStartFallsBackAndEndsTwoSecondsAfterTheLastPing) {
  Sandbox box;
  auto env = box.env("wait");
  env.push_back("ONDREL_BROWSER=" + (box.root / "no" / "such" / "program").string());
  Child launcher(kQuickwatch, env);
  const std::uint16_t port = awaitDefaultBrowser(box, launcher);
  ASSERT_NE(port, 0);

  // The profile made for the start that failed is there until the end.
  const auto during = box.tmpEntries();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].filename().string().rfind("ondrel-", 0), 0u);

  // Every load carries the heartbeat.
  for (int load = 0; load < 3; ++load) expectHeartbeatPage(port);

  // Pings keep it alive well past the limit counted from the start...
  Clock::time_point lastPing;
  while (Clock::now() < launcher.started + milliseconds(3200)) {
    lastPing = Clock::now();
    auto reply = testhttp::fetch(port, "GET", "/ping");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_TRUE(launcher.running());

  // ...and it ends once they stop: more than 2 s after the last one, before the next poll.
  ASSERT_TRUE(launcher.waitEnd(milliseconds(6000)));
  const double after = secondsBetween(lastPing, launcher.ended);
  EXPECT_GE(after, 2.0);
  EXPECT_LE(after, 2.2 + kSlack.count() / 1000.0);
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_TRUE(box.tmpEntries().empty());
  EXPECT_FALSE(fs::exists(box.rec / "args.txt"));
}

TEST(BrowserTab, WithNoBrowserAnywhereThePageOpensInTheDefaultBrowser) {
  // An empty ONDREL_BROWSER counts as unset; PATH holds nothing but the fake xdg-open and no
  // Windows install roots are set.
  for (const bool setEmpty : {false, true}) {
    SCOPED_TRACE(setEmpty ? "ONDREL_BROWSER empty" : "ONDREL_BROWSER unset");
    Sandbox box;
    auto env = box.env("wait");
    if (setEmpty) env.push_back("ONDREL_BROWSER=");
    Child launcher(kQuickwatch, env);
    const std::uint16_t port = awaitDefaultBrowser(box, launcher);
    ASSERT_NE(port, 0);
    expectHeartbeatPage(port);
    // No browser, so no profile.
    EXPECT_TRUE(box.tmpEntries().empty());
    // No ping ever: it ends 2.0 to 2.2 s after its own start.
    ASSERT_TRUE(launcher.waitEnd(milliseconds(6000)));
    const double after = secondsBetween(launcher.started, launcher.ended);
    EXPECT_GE(after, 2.0);
    EXPECT_LE(after, 2.2 + kSlack.count() / 1000.0);
    EXPECT_EQ(launcher.exitStatus(), 0);
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

TEST(BrowserTab, RealWatchdogEndsTwentyToTwentyTwoSecondsAfterTheLastPing) {
  Sandbox box;
  auto env = box.env("wait");
  env.push_back("ONDREL_BROWSER=" + (box.root / "missing-browser").string());
  Child launcher(kLauncher, env);
  const std::uint16_t port = awaitDefaultBrowser(box, launcher);
  ASSERT_NE(port, 0);
  expectHeartbeatPage(port);
  // One ping 1.5 s in, so the end is counted from it and not from the start.
  std::this_thread::sleep_until(launcher.started + milliseconds(1500));
  const auto lastPing = Clock::now();
  auto reply = testhttp::fetch(port, "GET", "/ping");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);

  ASSERT_TRUE(launcher.waitEnd(milliseconds(30000)));
  const double after = secondsBetween(lastPing, launcher.ended);
  EXPECT_GE(after, 20.0);
  EXPECT_LE(after, 22.0 + kSlack.count() / 1000.0);
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_TRUE(box.tmpEntries().empty());
}

TEST(Listener, NoSocketMeansExitStatusOneAndNothingElse) {
  // So few descriptors that the program loads but the server cannot set up (its event queue or
  // its listening socket). It must end with status 1, not a crash, and start nothing.
  for (const rlim_t openFiles : {4, 5, 6}) {
    SCOPED_TRACE(openFiles);
    Sandbox box;
    auto env = box.env("exit");
    env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
    Child launcher(kLauncher, env, openFiles);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
    EXPECT_EQ(launcher.exitStatus(), 1);
    EXPECT_FALSE(fs::exists(box.rec / "args.txt"));
    EXPECT_TRUE(box.xdgCalls().empty());
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

// Processor time (user and system) a process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // Fields after the parenthesised name; utime and stime are the 14th and 15th of the line.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(Listener, RunningOutOfDescriptorsForConnectionsDoesNotSpin) {
  // Ten descriptors: the three standard ones, four for the server, one for the profile's marker
  // and two for the pipe that reports signals, so the listener opens but every connection it
  // accepts fails. The launcher waits for its browser meanwhile.
  Sandbox box;
  auto env = box.env("wait");
  env.back() = "FAKE_BROWSER_TIMEOUT_MS=8000";
  env.push_back("ONDREL_BROWSER=" + kFakeBrowser);
  Child launcher(kLauncher, env, 10);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(box.rec / "args.txt") || !launcher.running(); },
                        milliseconds(5000)));
  ASSERT_TRUE(launcher.running()) << "status " << launcher.exitStatus();
  // The browser has connected and waits for a reply that cannot come.
  std::this_thread::sleep_for(milliseconds(200));
  // A retry loop without a pause takes whatever processor time it gets, even on a busy machine.
  const long before = cpuTicks(launcher.pid());
  std::this_thread::sleep_for(milliseconds(2000));
  const long used = cpuTicks(launcher.pid()) - before;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, perSecond / 10) << "ticks of processor time in two seconds";
  EXPECT_FALSE(fs::exists(box.rec / "page.html"));
}

// The environment for one more launcher in the same sandbox, whose browser records elsewhere.
std::vector<std::string> envRecordingTo(const Sandbox& box, const fs::path& rec) {
  std::vector<std::string> env = withFakeBrowser(box, "wait");
  for (std::string& e : env) {
    if (e.rfind("FAKE_BROWSER_DIR=", 0) == 0) e = "FAKE_BROWSER_DIR=" + rec.string();
  }
  return env;
}

fs::path profileOf(const fs::path& rec) {
  const auto args = splitNul(readFile(rec / "args.txt").value_or(""));
  return args.size() > 1 ? fs::path(args[1].substr(std::string("--user-data-dir=").size()))
                         : fs::path();
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True while some open file holds the lock on the profile's marker.
bool markerLocked(const fs::path& profile) {
  const int fd = ::open((profile / ondrel::kProfileMarkerName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

const char* signalName(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

TEST(Ending, EachSignalEndsTheBrowserRemovesTheProfileAndEndsTheLauncherAtOnce) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signalName(signal));
    Sandbox box;
    Child launcher(kLauncher, withFakeBrowser(box, "wait"));
    const pid_t browser = awaitBrowser(box.rec);
    const fs::path profile = profileOf(box.rec);
    ASSERT_GT(browser, 0);
    ASSERT_TRUE(fs::is_directory(profile));

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(launcher.pid(), signal), 0);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
    EXPECT_LT(secondsBetween(sent, launcher.ended), 0.5 + kSlack.count() / 1000.0);
    EXPECT_EQ(launcher.exitStatus(), 0);
    // The launcher waited for its browser, so the number is free again (not just a zombie).
    EXPECT_TRUE(processGone(browser));
    EXPECT_FALSE(fs::exists(box.rec / "stop"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

TEST(Ending, ABrowserThatWillNotEndWhenAskedIsEndedByForceAfterTheGrace) {
  Sandbox box;
  auto env = withFakeBrowser(box, "wait");
  env.push_back("FAKE_BROWSER_IGNORE_TERM=1");
  Child launcher(kLauncher, env);
  const pid_t browser = awaitBrowser(box.rec);
  ASSERT_GT(browser, 0);
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(10000)));
  const double grace = 2.0;
  EXPECT_GE(secondsBetween(sent, launcher.ended), grace);
  EXPECT_LT(secondsBetween(sent, launcher.ended), grace + kSlack.count() / 1000.0);
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_TRUE(processGone(browser));
  EXPECT_TRUE(box.tmpEntries().empty());
}

TEST(Ending, BrowserTabModeEndsAtOnceOnASignal) {
  // The real twenty-second watchdog: ending at once shows it is the signal that ended it.
  Sandbox box;
  Child launcher(kLauncher, box.env("wait"));
  ASSERT_NE(awaitDefaultBrowser(box, launcher), 0);
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
  ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
  EXPECT_LT(secondsBetween(sent, launcher.ended), 0.5 + kSlack.count() / 1000.0);
  EXPECT_EQ(launcher.exitStatus(), 0);
}

TEST(LeftoverProfiles, AnEndedRunsProfileGoesButNotARunningLaunchersNorOneThatIsNotOurs) {
  Sandbox box;
  const fs::path recA = box.root / "recA", recB = box.root / "recB", recC = box.root / "recC";
  for (const fs::path& d : {recA, recB, recC}) fs::create_directories(d);

  // A launcher killed outright leaves its profile behind; its browser, told to end, holds the
  // profile's lock until it has.
  fs::path stale;
  {
    Child killed(kLauncher, envRecordingTo(box, recA));
    ASSERT_GT(awaitBrowser(recA), 0);
    stale = profileOf(recA);
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    ASSERT_TRUE(killed.waitEnd(milliseconds(5000)));
  }
  std::ofstream(recA / "stop");
  ASSERT_TRUE(fs::exists(stale / ondrel::kProfileMarkerName));
  ASSERT_TRUE(waitUntil([&] { return !markerLocked(stale); }, milliseconds(10000)));

  Child running(kLauncher, envRecordingTo(box, recB));
  ASSERT_GT(awaitBrowser(recB), 0);
  const fs::path owned = profileOf(recB);
  const fs::path notOurs = box.tmp / "ondrel-notours";
  fs::create_directories(notOurs);
  std::ofstream(notOurs / "keep") << "keep";

  Child next(kLauncher, envRecordingTo(box, recC));
  ASSERT_GT(awaitBrowser(recC), 0);
  const fs::path own = profileOf(recC);
  // The sweep runs beside the page's first reply.
  EXPECT_TRUE(
      waitUntil([&] { return !fs::exists(fs::symlink_status(stale)); }, milliseconds(10000)));
  EXPECT_TRUE(fs::exists(owned / ondrel::kProfileMarkerName));
  EXPECT_EQ(readFile(notOurs / "keep"), "keep");
  EXPECT_TRUE(fs::is_directory(own));
  auto entries = box.tmpEntries();
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> expected{owned, own, notOurs};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);

  std::ofstream(recB / "stop");
  std::ofstream(recC / "stop");
  ASSERT_TRUE(running.waitEnd(milliseconds(5000)));
  ASSERT_TRUE(next.waitEnd(milliseconds(5000)));
  EXPECT_EQ(box.tmpEntries(), std::vector<fs::path>{notOurs});
}

TEST(BrowserTab, PingsFromAnotherSiteDoNotKeepItAlive) {
  Sandbox box;
  Child launcher(kQuickwatch, box.env("wait"));
  const std::uint16_t port = awaitDefaultBrowser(box, launcher);
  ASSERT_NE(port, 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  // A page elsewhere pinging all the time, directly and through a name pointed at 127.0.0.1.
  const std::string pings[] = {
      "GET /ping HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: " + own + "\r\nSec-Fetch-Site: cross-site\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n",
  };
  int refused = 0;
  while (launcher.running() && Clock::now() < launcher.started + milliseconds(6000)) {
    for (const std::string& ping : pings) {
      testhttp::Connection c(port);
      if (!c.connected() || !c.send(ping)) continue;
      const auto reply = c.read();
      if (!reply) continue;
      EXPECT_TRUE(reply->status == 403 || reply->status == 421) << reply->status;
      ++refused;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_GT(refused, 6);
  // As if nothing had pinged: 2.0 to 2.2 s after its own start.
  ASSERT_TRUE(launcher.waitEnd(milliseconds(1000)));
  const double after = secondsBetween(launcher.started, launcher.ended);
  EXPECT_GE(after, 2.0);
  EXPECT_LE(after, 2.2 + kSlack.count() / 1000.0);
}

// The launcher's resident and peak resident memory, in kB.
std::pair<long, long> residentKb(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto field = [&](const char* name) {
    const size_t at = status.find(name);
    return at == std::string::npos ? 0L : std::stol(status.substr(at + std::strlen(name)));
  };
  return {field("VmRSS:"), field("VmHWM:")};
}

TEST(Memory, AThousandHostileConnectionsCostABoundedAmountAndThePageIsStillServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 2000u);

  Sandbox box;
  Child launcher(kLauncher, withFakeBrowser(box, "wait"), 4096);
  ASSERT_GT(awaitBrowser(box.rec), 0);
  const std::uint16_t port = checkFiveSwitches(box.browserArgs(), box, nullptr);
  ASSERT_NE(port, 0);
  const std::string start = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";

  namespace asio = testhttp::asio;
  asio::io_context io;
  const testhttp::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  std::vector<testhttp::tcp::socket> held;
  // From the first byte of each, a held request has the server's request time (30 s) to arrive.
  const auto heldFrom = Clock::now();
  // Half send a header just under the limit (8 KiB) and never end it; half a body just under
  // its limit (4 KiB), one byte short.
  for (int i = 0; i < 1000; ++i) {
    held.emplace_back(io);
    testhttp::beast::error_code ec;
    held.back().connect(server, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    const std::string bytes =
        i % 2 ? start + "X-Pad: " + std::string(8192 - 100 - start.size(), 'h') + "\r\n"
              : start + "Content-Length: 4000\r\n\r\n" + std::string(3999, 'b');
    asio::write(held.back(), asio::buffer(bytes), ec);
    ASSERT_FALSE(ec);
  }
  // And some that send bodies of a megabyte: refused after their first few kilobytes.
  std::vector<testhttp::tcp::socket> large;
  const std::string megabyte = "Content-Length: 1048000\r\n\r\n" + std::string(1048000, 'm');
  for (int i = 0; i < 300; ++i) {
    large.emplace_back(io);
    large.back().connect(server);
    large.back().non_blocking(true);
  }
  std::vector<size_t> sent(large.size(), 0);
  const std::string body = start + megabyte;
  for (bool busy = true; busy && Clock::now() < launcher.started + milliseconds(30000);) {
    busy = false;
    bool moved = false;
    for (size_t i = 0; i < large.size(); ++i) {
      if (sent[i] >= body.size()) continue;
      testhttp::beast::error_code ec;
      const size_t n =
          large[i].write_some(asio::buffer(body.data() + sent[i], body.size() - sent[i]), ec);
      // Refused and closed: the rest cannot be sent, nor needs to be.
      sent[i] = ec && ec != asio::error::would_block ? body.size() : sent[i] + n;
      moved = moved || n > 0 || sent[i] == body.size();
      busy = true;
    }
    if (busy && !moved) std::this_thread::sleep_for(milliseconds(1));
  }

  // Meanwhile the page and the heartbeat are answered as always.
  const auto page = testhttp::fetch(port, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, withSettings(::page()));
  const auto ping = testhttp::fetch(port, "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);

  const auto [rss, peak] = residentKb(launcher.pid());
  std::printf("launcher with 1,000 held connections: resident %ld kB, peak %ld kB\n", rss, peak);
  EXPECT_LT(peak, 24 * 1024);
  // The held connections are all still open: none was refused or closed early. (On a machine
  // busy enough to bring this check past their request time, they may have been closed for that.)
  for (auto& s : held) {
    s.non_blocking(true);
    char byte;
    testhttp::beast::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::would_block) {
      EXPECT_GE(Clock::now() - heldFrom, std::chrono::seconds(30)) << ec.message();
    }
  }
  // That it then ends is what counts here (how soon is timed by the tests above, without a
  // thousand connections beside): the limit only keeps a launcher that never ends from holding up
  // the run, however slowly a busy machine lets it close them.
  std::ofstream(box.rec / "stop");
  ASSERT_TRUE(launcher.waitEnd(milliseconds(60000)));
  EXPECT_EQ(launcher.exitStatus(), 0);
}

// A process's descriptor limits, soft and hard, as the system reports them.
std::pair<rlim_t, rlim_t> openFilesLimit(pid_t pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/limits").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    static const std::string kName = "Max open files";
    if (line.rfind(kName, 0) != 0) continue;
    std::istringstream fields(line.substr(kName.size()));
    unsigned long long soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// A GET of "/" in which neither the connection nor any read waits longer than `patience`: the
// raw reply, or what came of it in time.
std::string fetchWithin(std::uint16_t port, std::chrono::seconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  const timeval wait{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const std::string request = testhttp::request(port, "GET", "/", "", true);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[16384];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, n);
  }
  ::close(fd);
  return reply;
}

TEST(Descriptors, ThousandsOfIdleConnectionsKeepNeitherThePageWaitingNorTheProfileBehind) {
  // Five thousand connections that never send a byte: far more than the launcher can hold with
  // the 1,024 descriptors it is started with, whether it may raise that limit or not.
  constexpr int kIdle = 5000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + 500) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kIdle + 500);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_GE(own.rlim_cur, rlim_t{kIdle + 100}) << "not enough file descriptors for this test";

  struct Case {
    rlim_t hard;
    // The most connections it may then hold: 2,048, and fewer when its descriptors leave room
    // for no more beside the 128 it keeps for everything else.
    int held;
  };
  const Case cases[] = {{1024, 1024 - 128}, {8192, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE("hard limit " + std::to_string(c.hard));
    Sandbox box;
    Child launcher(kLauncher, withFakeBrowser(box, "wait"), 1024, c.hard);
    const pid_t browser = awaitBrowser(box.rec);
    ASSERT_GT(browser, 0);
    const std::uint16_t port = checkFiveSwitches(box.browserArgs(), box, nullptr);
    ASSERT_NE(port, 0);
    const fs::path profile = profileOf(box.rec);
    // Folders as deep as a browser's profile has them: removing it takes a descriptor for each.
    const fs::path deep = profile / "Default" / "Service Worker" / "CacheStorage" / "0a1b" /
                          "2c3d" / "index-dir" / "entries" / "more";
    fs::create_directories(deep);
    std::ofstream(deep / "the-real-index") << "index";
    // The launcher raised its own limit as far as it may; its browser starts with the one the
    // launcher was given.
    EXPECT_EQ(openFilesLimit(launcher.pid()), std::make_pair(c.hard, c.hard));
    EXPECT_EQ(openFilesLimit(browser), std::make_pair(rlim_t{1024}, c.hard));

    struct Idle {
      std::vector<int> fds;
      std::vector<bool> closed;
      ~Idle() {
        for (int fd : fds) ::close(fd);
      }
    } idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kIdle; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      idle.fds.push_back(fd);
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    idle.closed.assign(idle.fds.size(), false);

    // The page is served beside them, not once they have timed out (after a minute).
    const std::string reply = fetchWithin(port, std::chrono::seconds(20));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("<title>Ondrel</title>"), std::string::npos);

    // It holds no more than it may: older ones were let go as newer ones came.
    int closed = 0;
    const auto countClosed = [&] {
      for (size_t i = 0; i < idle.fds.size(); ++i) {
        if (idle.closed[i]) continue;
        char byte;
        const ssize_t n = ::recv(idle.fds[i], &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          idle.closed[i] = true;
          ++closed;
        }
      }
      return closed >= kIdle - c.held;
    };
    EXPECT_TRUE(waitUntil(countClosed, milliseconds(20000)))
        << closed << " of " << kIdle << " closed";

    // Asked to end, it removes the profile (descriptors are left for that) and ends.
    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(20000)));
    EXPECT_EQ(launcher.exitStatus(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

// Orphans come to this process while it lives, so that they can be waited for and counted.
class AdoptingOrphans {
 public:
  AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits for a child of this process (an adopted one too) to end: its status, or none.
std::optional<int> awaitChild(pid_t pid, milliseconds limit) {
  std::optional<int> status;
  waitUntil(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = st;
        return true;
      },
      limit);
  return status;
}

// The children of this process that still run (adopted orphans among them); the ended ones are
// reaped.
std::vector<pid_t> runningChildren() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat").value_or("");
    // Gone meanwhile, or not readable: not a child that runs.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(nameEnd + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Ending, ALauncherKilledOutrightHasItsBrowserToldToEndAndItsProfileKeptWhileTheBrowserRuns) {
  AdoptingOrphans adopting;
  {
    SCOPED_TRACE("a browser that ends when told");
    Sandbox box;
    Child launcher(kLauncher, withFakeBrowser(box, "wait"));
    const pid_t browser = awaitBrowser(box.rec);
    ASSERT_GT(browser, 0);
    ASSERT_EQ(::kill(launcher.pid(), SIGKILL), 0);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
    const std::optional<int> status = awaitChild(browser, milliseconds(5000));
    ASSERT_TRUE(status) << "the browser outlived its launcher";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(ondrel::removeLeftoverProfiles(box.tmp.string()), 1);
    EXPECT_TRUE(box.tmpEntries().empty());
  }
  {
    SCOPED_TRACE("a browser that will not end");
    Sandbox box;
    auto env = withFakeBrowser(box, "wait");
    env.push_back("FAKE_BROWSER_IGNORE_TERM=1");
    Child launcher(kLauncher, env);
    const pid_t browser = awaitBrowser(box.rec);
    ASSERT_GT(browser, 0);
    const fs::path profile = profileOf(box.rec);
    ASSERT_EQ(::kill(launcher.pid(), SIGKILL), 0);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
    // The browser holds the profile's lock: a sweep leaves the profile to it.
    EXPECT_TRUE(markerLocked(profile));
    EXPECT_EQ(ondrel::removeLeftoverProfiles(box.tmp.string()), 0);
    EXPECT_TRUE(fs::exists(profile / ondrel::kProfileMarkerName));
    std::ofstream(box.rec / "stop");
    ASSERT_TRUE(awaitChild(browser, milliseconds(5000)));
    EXPECT_EQ(ondrel::removeLeftoverProfiles(box.tmp.string()), 1);
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

TEST(Ending, AStopSignalInTheFirstMillisecondsLeavesNoBrowserAndNoProfile) {
  // Sent from the program's start to well past the browser's, a step later each time. Either the
  // program ends before it has made anything (the signal's own default), or it ends the browser
  // and removes the profile; a browser left running would come to this process.
  AdoptingOrphans adopting;
  Sandbox box;
  int handled = 0;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    const fs::path rec = box.root / ("rec" + std::to_string(run));
    fs::create_directories(rec);
    Child launcher(kLauncher, envRecordingTo(box, rec));
    std::this_thread::sleep_until(launcher.started + std::chrono::microseconds(100 * run));
    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    ASSERT_TRUE(launcher.waitEnd(milliseconds(10000)));
    handled += launcher.exitStatus() == 0;
    const std::vector<pid_t> left = runningChildren();
    EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
    EXPECT_TRUE(box.tmpEntries().empty());
    std::ofstream(rec / "stop");
    for (const pid_t pid : left) awaitChild(pid, milliseconds(5000));
    for (const fs::path& p : box.tmpEntries()) fs::remove_all(p);
  }
  std::printf("%d of 60 early stop signals were handled by the launcher\n", handled);
}

TEST(AppWindow, TheProfileGoesWhereNoOtherUserCanReplaceItAndWithNowhereThePageOpensInATab) {
  struct Case {
    const char* name;
    mode_t tmpMode;
    bool runtime, cache;
    const char* where;
  };
  const Case cases[] = {
      {"temporary folder others may write", 0777, false, true, "cache"},
      {"the user's private runtime folder first", 0755, true, true, "runtime"},
      {"nowhere safe", 0777, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ASSERT_EQ(::chmod(box.tmp.c_str(), c.tmpMode), 0);
    auto env = withFakeBrowser(box, "wait");
    for (const char* folder : {"runtime", "cache"}) {
      const fs::path dir = box.root / folder;
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
    if (c.runtime) env.push_back("XDG_RUNTIME_DIR=" + (box.root / "runtime").string());
    env.push_back("XDG_CACHE_HOME=" + (box.root / (c.cache ? "cache" : "missing")).string());
    Child launcher(kQuickwatch, env);
    if (*c.where == '\0') {
      // No profile, so no browser: never one with the user's everyday profile. The page opens in
      // the default browser and says why.
      const std::uint16_t port = awaitDefaultBrowser(box, launcher);
      ASSERT_NE(port, 0);
      EXPECT_FALSE(fs::exists(box.rec / "args.txt"));
      auto reply = testhttp::fetch(port, "GET", "/");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, withSettings(ondrel::heartbeatVariant(page(), true)));
      EXPECT_EQ(countOf(reply->body, ondrel::kNoProfileNote), 1u);
      ASSERT_TRUE(launcher.waitEnd(milliseconds(6000)));
      EXPECT_EQ(launcher.exitStatus(), 0);
    } else {
      ASSERT_GT(awaitBrowser(box.rec), 0);
      const fs::path profile = profileOf(box.rec);
      EXPECT_EQ(profile.parent_path(), box.root / c.where);
      EXPECT_EQ(readFile(box.rec / "profile.txt"), "dir mode=700");
      std::ofstream(box.rec / "stop");
      ASSERT_TRUE(launcher.waitEnd(milliseconds(5000)));
      EXPECT_EQ(launcher.exitStatus(), 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
      EXPECT_TRUE(box.xdgCalls().empty());
    }
    EXPECT_TRUE(box.tmpEntries().empty());
  }
}

TEST(BrowserTab, WhatTheURLHandlerLeavesBehindIsReapedAtOnce) {
  // A URL handler that leaves a process behind, which ends a moment later as a child of the
  // launcher. The page pings meanwhile, so the launcher runs on.
  Sandbox box;
  const fs::path leftPid = box.root / "left.pid";
  std::ofstream(box.bin / "xdg-open")
      << "#!/bin/sh\n{ printf 'call\\0'; printf '%s\\0' \"$@\"; } >> '" << box.xdgLog.string()
      << "'\n/bin/sh -c 'echo $$ > \"$0.part\" && /bin/mv \"$0.part\" \"$0\"; exec /bin/sleep 0.3' "
         "'"
      << leftPid.string() << "' &\n";
  Child launcher(kQuickwatch, box.env("wait"));
  const std::uint16_t port = awaitDefaultBrowser(box, launcher);
  ASSERT_NE(port, 0);
  Clock::time_point pinged = Clock::now();
  ASSERT_TRUE(testhttp::fetch(port, "GET", "/ping"));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(leftPid); }, milliseconds(5000)));
  const std::string proc = "/proc/" + readFile(leftPid).value_or("").substr(0, 12);
  const fs::path procDir = proc.substr(0, proc.find('\n'));
  const bool reaped = waitUntil(
      [&] {
        if (Clock::now() - pinged > milliseconds(500)) {
          pinged = Clock::now();
          testhttp::fetch(port, "GET", "/ping");
        }
        return !fs::exists(procDir);
      },
      milliseconds(4000));
  EXPECT_TRUE(reaped) << procDir << ": " << readFile(procDir / "stat").value_or("");
  EXPECT_TRUE(launcher.running());
}

}  // namespace
